// The journal of a pack: a pack cut short at any point is finished by the next
// opening, and a pack that cannot begin leaves the store as it was.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dos/file_handles.h"
#include "indexed_file/ndx_journal_plan.h"
#include "indexed_file/ndx_journal_recovery.h"
#include "indexed_file/ndx_test_support.h"
#include "platform/fault_file_system.h"

namespace {

constexpr char kJournal[] = "STORE.JNL";

int damageCalls = 0;
void NoteDamage(NdxFile&) { ++damageCalls; }

NdxAreaPart Msg(const std::string& name, uint32_t capacity = 0,
                NdxEntryForm entry = NdxEntryForm::kNamed) {
  return Rec(name, {T("to " + name), L({NdxValue::Attachment(name + ".TXT")})}, capacity, 'O',
             entry);
}

// Records that stay, records that move clear of their old place, one large
// record that moves onto part of its own old place, deleted slots between
// and at the end; near the end one record whose old place the new index
// covers, and one behind the end of the packed store.
NdxImage Shop() {
  return Store({Msg("A"), Msg("B", 200, NdxEntryForm::kDeleted), Msg("C"), Msg("D", 150),
                Rec("E", {T(std::string(3000, 'e') + "\xFD"), L({})}), Msg("F"), Msg("H"),
                Msg("G", 0, NdxEntryForm::kDeleted)});
}

struct Placed {
  int32_t offset;
  uint16_t length;
};

// The named entries of a store's bytes.
std::map<std::string, Placed> IndexOf(const std::string& bytes) {
  std::map<std::string, Placed> index;
  int32_t p = 0;
  std::memcpy(&p, bytes.data() + bytes.size() - 4, 4);
  for (size_t at = p + 2; at + kIndexEntrySize <= bytes.size() - 4; at += kIndexEntrySize) {
    IndexEntry e{};
    std::memcpy(&e, bytes.data() + at, kIndexEntrySize);
    if (e.recName[0] != '\0') index[EntryText(e)] = {e.offset, e.length};
  }
  return index;
}

struct PlannedMove {
  int32_t from, to;
  uint16_t length;
  bool overlaps() const { return to + length > from; }
};

// The moves that turn before into after, in the pack's order.
std::vector<PlannedMove> MovesBetween(const std::string& before, const std::string& after) {
  const auto old = IndexOf(before);
  std::vector<PlannedMove> moves;
  for (const auto& [name, placed] : IndexOf(after)) {
    const Placed was = old.at(name);
    if (was.offset != placed.offset && placed.length > 0) {
      moves.push_back({was.offset, placed.offset, placed.length});
    }
  }
  std::sort(moves.begin(), moves.end(),
            [](const PlannedMove& a, const PlannedMove& b) { return a.from < b.from; });
  return moves;
}

// Does a move, or its first `done` bytes, on the bytes as the pack does: the
// source is read before the destination is written.
void Apply(std::string& bytes, const PlannedMove& m, size_t done = SIZE_MAX) {
  const size_t n = std::min<size_t>(done, m.length);
  const std::string piece = bytes.substr(m.from, n);
  bytes.replace(m.to, n, piece);
}

struct JournalItem {
  size_t at;  // where its kind lies in the journal
  uint16_t kind;
  JournalMove move;  // of a move
};

// The items of a journal's bytes, in their order.
std::vector<JournalItem> ItemsOf(const std::string& journal) {
  std::vector<JournalItem> items;
  for (size_t at = kJournalHeaderSize; at + kJournalTrailerSize < journal.size();) {
    const uint16_t kind = GetAt<uint16_t>(journal.data(), static_cast<uint32_t>(at));
    JournalItem item{at, kind, {}};
    if (kind == kEntryItem) {
      at += kJournalEntryItemSize;
    } else {
      item.move = DecodeMove(kind, journal.data() + at);
      at += kJournalMoveSize + (kind == kCopiedMoveItem ? item.move.length : 0);
    }
    items.push_back(item);
  }
  return items;
}

// The journal with its trailer's checksum made to fit its bytes again.
std::string Resealed(std::string journal) {
  JournalChecksum sum;
  sum.Add(journal.data(), static_cast<uint32_t>(journal.size() - 8));
  PutAt(journal.data(), static_cast<uint32_t>(journal.size() - 8), sum.Value());
  return journal;
}

class NdxJournalTest : public NdxTest {
 protected:
  void SetUp() override {
    NdxTest::SetUp();
    // Every wave ends with a commit: the journal holds the bytes of no record
    // but the one that moves onto its own place.
    NdxPackWaveBytes = 0;
    damageCalls = 0;
    NdxDamaged = NoteDamage;
    pristine_ = Build(Shop());
    // The pack done in one go is what every recovery must end with.
    PutFile(pristine_);
    EXPECT_TRUE(OpenNdx(f_, kStoreName));
    PackNdx(f_);
    CloseNdx(f_);
    packed_ = FileBytes();
    EXPECT_FALSE(Exists(kJournal));
    moves_ = MovesBetween(pristine_, packed_);
    // The journal as the pack wrote it, taken before anything moved.
    PutFile(pristine_);
    EXPECT_TRUE(OpenNdx(f_, kStoreName));
    PackPlan plan;
    MakePackPlan(D(), plan);
    char name[kJournalNameSize];
    EXPECT_EQ(WritePackJournal(D(), plan, name), JournalWrite::kWritten);
    EXPECT_STREQ(name, kJournal);
    CloseNdx(f_);
    journal_ = FileBytes(kJournal);
    EXPECT_EQ(FileBytes(), pristine_) << "writing the journal changed the store";
    EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
  }
  void TearDown() override {
    platform::SetFileSystem(nullptr);
    NdxPackWaveBytes = kWaveBytes;
    NdxTest::TearDown();
  }

  static bool Exists(const std::string& name) { return std::filesystem::exists(name); }
  static std::string Flagged(std::string bytes, char flag) {
    bytes[kStateFlagOffset] = flag;
    return bytes;
  }
  int32_t P() const {
    int32_t p = 0;
    std::memcpy(&p, packed_.data() + packed_.size() - 4, 4);
    return p;
  }
  // The store after the first k moves.
  std::string Moved(size_t k) const {
    std::string bytes = pristine_;
    for (size_t i = 0; i < k; ++i) Apply(bytes, moves_[i]);
    return bytes;
  }
  // The journal as a pack wrote it before moves from behind the packed end
  // had an item of their own: each of them a plain move with its checksum.
  std::string WithoutTailMoves() const {
    std::string journal = journal_;
    for (const JournalItem& item : ItemsOf(journal_)) {
      if (item.kind != kTailMoveItem) continue;
      JournalMove m = item.move;
      m.kind = kMoveItem;
      JournalChecksum sum;
      sum.Add(pristine_.data() + m.from, m.length);
      m.checksum = sum.Value();
      EncodeMove(m, journal.data() + item.at);
    }
    return Resealed(journal);
  }
  // The first move from behind the end of the packed store; all after it
  // are such moves too.
  size_t FirstTailMove() const {
    for (size_t i = 0; i < moves_.size(); ++i) {
      if (moves_[i].from >= static_cast<int32_t>(packed_.size())) return i;
    }
    ADD_FAILURE() << "the fixture has no move from behind the packed end";
    return 0;
  }
  // The journal with its header torn after the magic and its first bytes (a
  // power cut kept the start of the header's sector), the rest as written.
  std::string TornHeader() const {
    std::string torn = journal_;
    std::fill(torn.begin() + 12, torn.begin() + kJournalHeaderSize, '\0');
    return torn;
  }
  size_t OverlappingMove() const {
    for (size_t i = 0; i < moves_.size(); ++i) {
      if (moves_[i].overlaps()) return i;
    }
    ADD_FAILURE() << "the fixture has no move onto its own place";
    return 0;
  }

  std::string pristine_, packed_, journal_;
  std::vector<PlannedMove> moves_;
};

TEST_F(NdxJournalTest, TheFixturePlansMovesOfEveryKind) {
  ASSERT_GE(moves_.size(), 3u);
  EXPECT_TRUE(std::any_of(moves_.begin(), moves_.end(), [](auto& m) { return m.overlaps(); }));
  EXPECT_TRUE(std::any_of(moves_.begin(), moves_.end(), [](auto& m) { return !m.overlaps(); }));
  // Each move has the kind its places give it: a record from behind the end
  // of the packed store is not read for a checksum, since nothing overwrites
  // its source before the cut; one that overlaps its own place is copied.
  std::vector<JournalMove> journaled;
  for (const JournalItem& item : ItemsOf(journal_)) {
    if (item.kind != kEntryItem) journaled.push_back(item.move);
  }
  ASSERT_EQ(journaled.size(), moves_.size());
  size_t tail = 0;
  for (size_t i = 0; i < moves_.size(); ++i) {
    const PlannedMove& m = moves_[i];
    SCOPED_TRACE(m.from);
    EXPECT_EQ(journaled[i].from, m.from);
    EXPECT_EQ(journaled[i].to, m.to);
    EXPECT_EQ(journaled[i].length, m.length);
    const bool behind = m.from >= static_cast<int32_t>(packed_.size());
    tail += behind;
    EXPECT_EQ(journaled[i].kind,
              behind ? kTailMoveItem : (m.overlaps() ? kCopiedMoveItem : kMoveItem));
    if (behind) EXPECT_EQ(journaled[i].checksum, 0u);
  }
  EXPECT_GE(tail, 1u) << "the fixture has a move from behind the packed end";
  EXPECT_TRUE(std::any_of(moves_.begin(), moves_.end(), [&](auto& m) {
    return m.from >= P() && m.from < static_cast<int32_t>(packed_.size());
  })) << "the fixture has a move from where the new index goes";
  // The journal holds the bytes of the overlapping move, and only those.
  EXPECT_NE(journal_.find(std::string(3000, 'e')), std::string::npos);
  EXPECT_EQ(journal_.find("to F"), std::string::npos);
  // Header and trailer, one item per entry and per move, the copied bytes.
  size_t copied = 0;
  for (const PlannedMove& m : moves_) copied += m.overlaps() ? m.length : 0;
  EXPECT_EQ(journal_.size(), kJournalHeaderSize + kJournalTrailerSize +
                                 30 * IndexOf(packed_).size() + 20 * moves_.size() + copied);
}

TEST_F(NdxJournalTest, EveryCutOfThePackIsFinishedAtTheNextOpening) {
  const size_t overlapping = OverlappingMove();
  const std::string tail = packed_.substr(P());  // the new index
  struct Case {
    const char* what;
    std::string store;
  };
  std::string halfIndex = Moved(moves_.size());
  halfIndex.replace(P(), tail.size() / 2, tail.substr(0, tail.size() / 2));
  std::string cutOverlap = Moved(overlapping);
  Apply(cutOverlap, moves_[overlapping], moves_[overlapping].length / 2);
  // The moves from behind the packed end done, and their bytes then lost on
  // the way to the disk (a power cut before the commit): the store still has
  // its old size, so their sources are still there.
  const size_t firstTail = FirstTailMove();
  std::string tailLost = Moved(moves_.size());
  for (size_t i = firstTail; i < moves_.size(); ++i) {
    tailLost.replace(moves_[i].to, moves_[i].length, moves_[i].length, '\x5A');
  }
  std::string tailHalf = Moved(firstTail);
  Apply(tailHalf, moves_[firstTail], moves_[firstTail].length / 2);
  const Case cases[] = {
      {"nothing moved yet", Flagged(pristine_, 'G')},
      {"some moves done", Flagged(Moved(overlapping), 'G')},
      {"cut inside the move onto its own place", Flagged(cutOverlap, 'G')},
      {"all moves done but those from behind the packed end", Flagged(Moved(firstTail), 'G')},
      {"cut inside a move from behind the packed end", Flagged(tailHalf, 'G')},
      {"the moves from behind the packed end lost", Flagged(tailLost, 'G')},
      {"all moves done", Flagged(Moved(moves_.size()), 'G')},
      {"cut while the index was written", Flagged(halfIndex, 'G')},
      {"cut before the flag O", Flagged(packed_, 'G')},
  };
  // A journal written before the moves from behind the packed end had an
  // item of their own is finished alike.
  for (const auto& [journalWhat, journal] :
       {std::pair{"", journal_}, std::pair{", a journal of plain moves", WithoutTailMoves()}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + std::string(journalWhat));
      PutFile(c.store);
      PutFile(journal, kJournal);
      reports_.clear();
      ASSERT_TRUE(OpenNdx(f_, kStoreName));
      EXPECT_EQ(damageCalls, 0) << "no rebuild";
      EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
      EXPECT_FALSE(Exists(kJournal));
      int16_t kind = 0;
      std::string to(3100, '\0');
      EXPECT_TRUE(GetField(f_, "E", "TO", kind, to.data(), static_cast<uint16_t>(to.size())));
      EXPECT_EQ(std::string(to.c_str()), std::string(3000, 'e') + "\xFD");
      CloseNdx(f_);
      EXPECT_EQ(FileBytes(), packed_);
    }
  }
}

TEST_F(NdxJournalTest, JournalBesideAStoreFlaggedOIsDoneWith) {
  // The pack never set "G" (nothing moved), or it finished: the store is what
  // its flag says, and a torn journal is only a pack that never began. So is
  // a journal cut inside its header, whichever store's it was, and an empty
  // or nearly empty one that a pack made and was killed before it wrote.
  const std::string torn = journal_.substr(0, journal_.size() / 2);
  for (const auto& [store, journal] :
       {std::pair{pristine_, journal_}, std::pair{packed_, journal_}, std::pair{pristine_, torn},
        std::pair{pristine_, journal_.substr(0, 20)}, std::pair{pristine_, journal_.substr(0, 5)},
        std::pair{pristine_, std::string()}}) {
    PutFile(store);
    std::filesystem::remove(kJournal);
    PutFile(journal, kJournal);
    // As a pack makes it: its owner's only.
    std::filesystem::permissions(
        kJournal, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    CloseNdx(f_);
    EXPECT_FALSE(Exists(kJournal));
    EXPECT_EQ(FileBytes(), store);
  }
  EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
  EXPECT_EQ(damageCalls, 0);
}

TEST_F(NdxJournalTest, JournalThatCannotBeTrustedIsKeptAndTheRepairRuns) {
  std::string flipped = journal_;
  flipped[flipped.size() / 2] ^= 0x20;
  // A record in neither place: the first move was not done, and its source
  // is no longer what the journal says.
  ASSERT_FALSE(moves_[0].overlaps());
  std::string neither = Flagged(pristine_, 'G');
  neither[moves_[0].from + 20] ^= 0x01;
  // A move without a checksum, as if from behind the packed end, whose source
  // the new index overwrites: only a checksum could tell whether it was done.
  std::string unchecked = journal_;
  for (const JournalItem& item : ItemsOf(journal_)) {
    if (item.kind == kMoveItem && item.move.from >= P()) {
      PutAt(unchecked.data(), static_cast<uint32_t>(item.at), kTailMoveItem);
    }
  }
  ASSERT_NE(unchecked, journal_);
  unchecked = Resealed(unchecked);
  struct Case {
    const char* what;
    std::string store, journal, why;
  } cases[] = {
      {"torn", Flagged(pristine_, 'G'), journal_.substr(0, journal_.size() - 1), "it is not whole"},
      {"a changed byte", Flagged(pristine_, 'G'), flipped, "it is not whole"},
      {"an unchecked move from below the packed end", Flagged(pristine_, 'G'), unchecked,
       "it is not whole"},
      {"a store of another size", Flagged(pristine_ + "xyz", 'G'), journal_,
       "it does not fit the file"},
      {"a record in neither place", neither, journal_,
       "the record at " + std::to_string(moves_[0].from) + " is in neither place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(c.store);
    PutFile(c.journal, kJournal);
    reports_.clear();
    damageCalls = 0;
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    EXPECT_EQ(damageCalls, 1) << "the repair takes over";
    EXPECT_EQ(reports_.messages(),
              std::vector<std::string>{"Ndx File journal STORE.JNL not used, kept: " + c.why});
    CloseNdx(f_);
    EXPECT_EQ(FileBytes(kJournal), c.journal);
  }
}

// Run as root: the store's own journal, whole and naming the store, but
// written by another user (nobody) who may create files in the mail
// directory. Finishing from it would move records as that user chose; it is
// not the store's journal, is left as it is, and the store flagged "G" goes to
// the repair.
TEST_F(NdxJournalTest, AJournalOfAnotherUserIsNeverFinished) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  const std::string store = Flagged(Moved(1), 'G');
  PutFile(store);
  std::filesystem::remove(kJournal);
  PutFile(journal_, kJournal);
  ASSERT_EQ(chown(kJournal, 65534, 65534), 0);
  damageCalls = 0;
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  EXPECT_EQ(damageCalls, 1) << "the store goes to the repair";
  CloseNdx(f_);
  EXPECT_NE(FileBytes(), packed_) << "the planted journal's pack was finished";
  EXPECT_EQ(FileBytes(kJournal), journal_);
  struct stat st;
  ASSERT_EQ(stat(kJournal, &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(NdxJournalTest, FinishingThatCannotBeDoneNowOpensNothing) {
  PutFile(Flagged(Moved(1), 'G'));
  PutFile(journal_, kJournal);
  // Memory for the descriptor, none for the journal's buffers.
  platform::SetHeapCapacity(platform::HeapInUse() + sizeof(NdxDescriptor) + 300);
  EXPECT_FALSE(OpenNdx(f_, kStoreName));
  platform::SetHeapCapacity(1u << 30);
  EXPECT_EQ(KeyReports("Mem"), 1);
  EXPECT_EQ(FileBytes(), Flagged(Moved(1), 'G'));
  EXPECT_EQ(FileBytes(kJournal), journal_);
  reports_.clear();
  ASSERT_TRUE(OpenNdx(f_, kStoreName));
  CloseNdx(f_);
  EXPECT_EQ(FileBytes(), packed_);
  EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
}

// Whatever lies at the journal's name and is not this store's journal is
// never read as one, replaced, followed or deleted: not by the opening (which
// leaves a store flagged "G" to the repair), not by a pack (which is refused).
// A power cut before the journal was whole may keep its name and lose or
// tear its bytes: such a file, made by a pack (the program's own user's, no
// one else's, one name), is deleted beside a store that is not flagged "G",
// since its pack never began; a whole journal is never, whoever's it is.
TEST_F(NdxJournalTest, AJournalThatAPowerCutLeftBeforeItWasWholeIsDeletedBesideAStoreFlaggedO) {
  struct Case {
    const char* what;
    std::string journal;
    bool otherFile;  // the store is another file than the one the journal names
    bool deleted;    // beside a store flagged "O"
  };
  const Case cases[] = {
      {"nothing but zeros", std::string(kJournalHeaderSize, '\0'), false, true},
      {"zeros over more than a sector", std::string(4096, '\0'), false, true},
      {"a torn magic", std::string("NDX\0\0\0\0\0", 8) + std::string(4000, '\0'), false, true},
      {"a torn header, the rest of the journal there", TornHeader(), false, true},
      {"a whole journal of another file of the same name", journal_, true, false},
      {"a torn journal of another file of the same name", journal_.substr(0, 300), true, true},
  };
  std::filesystem::create_hard_link(kStoreName, "ORIGINAL");
  for (const Case& c : cases) {
    for (char flag : {'O', 'G'}) {
      SCOPED_TRACE(std::string(c.what) + ", store flagged " + flag);
      std::filesystem::remove(kJournal);
      if (c.otherFile) {
        PutFile(Flagged(pristine_, flag), "NEWSTORE");
        std::filesystem::rename("NEWSTORE", kStoreName);
      } else {
        PutFile(Flagged(pristine_, flag));
      }
      PutFile(c.journal, kJournal);
      std::filesystem::permissions(
          kJournal, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      reports_.clear();
      damageCalls = 0;
      ASSERT_TRUE(OpenNdx(f_, kStoreName));
      CloseNdx(f_);
      EXPECT_EQ(damageCalls, flag == 'G' ? 1 : 0);
      const bool deleted = c.deleted && flag == 'O';
      EXPECT_EQ(Exists(kJournal), !deleted);
      if (!deleted) EXPECT_EQ(FileBytes(kJournal), c.journal);
    }
  }
  std::filesystem::remove(kJournal);
}

TEST_F(NdxJournalTest, AFileOfTheJournalsNameThatIsNotThisStoresJournalIsLeftAlone) {
  struct Case {
    const char* what;
    std::string journal;  // the bytes at the journal's name
    bool otherFile;       // the store is another file than the journal's
    bool link;            // the name is a link to "planted", which does not exist
  };
  const Case cases[] = {
      {"somebody's notes", "not a journal at all, but somebody's notes", false, false},
      {"an empty file", "", false, false},
      {"the first bytes of a journal", journal_.substr(0, 6), false, false},
      {"zeros where a journal's bytes would be", std::string(4096, '\0'), false, false},
      {"a journal whose header is torn", TornHeader(), false, false},
      {"the journal of another file of the same name", journal_, true, false},
      {"a link planted at the name", "", false, true},
  };
  // The journal's own store stays, so that its i-node is not given to another.
  std::filesystem::create_hard_link(kStoreName, "ORIGINAL");
  for (const Case& c : cases) {
    for (char flag : {'O', 'G'}) {
      SCOPED_TRACE(std::string(c.what) + ", store flagged " + flag);
      std::filesystem::remove(kJournal);
      std::filesystem::remove("planted");
      if (c.otherFile) {
        // A new file in the store's place, with another i-node.
        PutFile(Flagged(pristine_, flag), "NEWSTORE");
        std::filesystem::rename("NEWSTORE", kStoreName);
      } else {
        PutFile(Flagged(pristine_, flag));
      }
      if (c.link) {
        std::filesystem::create_symlink("planted", kJournal);
      } else {
        PutFile(c.journal, kJournal);
        // Somebody's file, readable by others, whatever the umask says.
        std::filesystem::permissions(kJournal, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write |
                                                   std::filesystem::perms::group_read);
      }
      reports_.clear();
      damageCalls = 0;
      ASSERT_TRUE(OpenNdx(f_, kStoreName));
      EXPECT_EQ(damageCalls, flag == 'G' ? 1 : 0) << "the store goes to the repair";
      if (flag == 'O') {
        EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
        PackNdx(f_);
        EXPECT_EQ(reports_.messages(),
                  std::vector<std::string>{
                      "Ndx File not packed: STORE.JNL is in the way of its journal"});
      }
      CloseNdx(f_);
      if (flag == 'O') EXPECT_EQ(FileBytes(), pristine_);
      if (c.link) {
        EXPECT_TRUE(std::filesystem::is_symlink(kJournal));
        EXPECT_FALSE(std::filesystem::exists("planted"));
      } else {
        EXPECT_EQ(FileBytes(kJournal), c.journal);
      }
    }
  }
  std::filesystem::remove(kJournal);
}

// A full disk, a file-size limit or a failing read while packing: reported,
// nothing lost, and the next opening finishes what was begun.
TEST_F(NdxJournalTest, FaultsWhilePacking) {
  const int32_t eAt = IndexOf(pristine_).at("E").offset;
  // H lies behind the end of the packed store: it is first read when it moves.
  const int32_t hAt = IndexOf(pristine_).at("H").offset;
  ASSERT_GE(hAt, static_cast<int32_t>(packed_.size()));
  struct Case {
    const char* what;
    std::string faults;
    std::vector<std::string> reports;
    bool begun;  // the store was changed and is left to the journal
  } cases[] = {
      {"full disk while the journal is written",
       "path=STORE.JNL,enospc=1000",
       {"No room to write.", "Ndx File not packed: cannot write its journal STORE.JNL"},
       false},
      {"size limit while the journal is written",
       "path=STORE.JNL,efbig=100",
       {"No room to write.", "Ndx File not packed: cannot write its journal STORE.JNL"},
       false},
      {"a record that cannot be read",
       "path=STORE.MSG,eio_read=" + std::to_string(eAt + 100) + "-" + std::to_string(eAt + 200),
       {"Ndx File not packed: DOS error 30 reading record E"},
       false},
      {"a record behind the packed end that cannot be read",
       "path=STORE.MSG,eio_read=" + std::to_string(hAt + 10) + "-" + std::to_string(hAt + 20),
       {"Ndx File pack interrupted: it is finished when the file is next opened"},
       true},
      {"full disk once the records move",
       "path=STORE.MSG,enospc=1",
       {"No room to write.",
        "Ndx File pack interrupted: it is finished when the file is next opened"},
       true},
      {"size limit while the index is written",
       "path=STORE.MSG,efbig=" + std::to_string(P() + 30),
       {"No room to write.", "NdxWrt:"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(pristine_);
    std::filesystem::remove(kJournal);
    reports_.clear();
    platform::FaultFileSystem faults;
    std::string error;
    ASSERT_TRUE(faults.Parse(c.faults, error)) << error;
    platform::SetFileSystem(&faults);
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    PackNdx(f_);
    CloseNdx(f_);
    platform::SetFileSystem(nullptr);
    ASSERT_EQ(reports_.messages().size(), c.reports.size()) << reports_.messages().front();
    for (size_t i = 0; i < c.reports.size(); ++i) {
      EXPECT_EQ(reports_.messages()[i].substr(0, c.reports[i].size()), c.reports[i]);
    }
    EXPECT_EQ(Exists(kJournal), c.begun);
    if (c.begun) {
      EXPECT_EQ(FileBytes()[kStateFlagOffset], 'G');
    } else {
      EXPECT_EQ(FileBytes(), pristine_);
    }
    reports_.clear();
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    PackNdx(f_);
    CloseNdx(f_);
    EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
    EXPECT_EQ(damageCalls, 0);
    EXPECT_FALSE(Exists(kJournal));
    EXPECT_EQ(FileBytes(), packed_);
  }
}

// Stands in front of the fault file system and notes, per file, every write
// (where it went and its first byte), cut, commit and deletion, in the order
// they reach the file system.
class WriteRecorder final : public platform::FileSystem {
 public:
  struct Event {
    std::string file;  // the file's name, without directory
    char what;         // 'w' write, 't' cut, 's' commit, 'u' deletion, 'h' write-back asked for,
                       // 'd' a commit of the directory
    int64_t at = 0;    // where a write went, or where the write-back begins
    size_t count = 0;  // how many bytes it wrote, or the write-back covers
    char first = 0;    // its first byte
  };

  int Open(const std::string& p, int f, int m) override {
    const int fd = inner_.Open(p, f, m);
    if (fd >= 0) names_[fd] = std::filesystem::path(p).filename().string();
    return fd;
  }
  int Close(int fd) override { return inner_.Close(fd); }
  ssize_t Read(int fd, void* b, size_t n) override { return inner_.Read(fd, b, n); }
  ssize_t Write(int fd, const void* b, size_t n) override {
    const off_t at = inner_.Seek(fd, 0, SEEK_CUR);
    const ssize_t done = inner_.Write(fd, b, n);
    if (done > 0) {
      events.push_back(
          {names_[fd], 'w', at, static_cast<size_t>(done), *static_cast<const char*>(b)});
    }
    return done;
  }
  off_t Seek(int fd, off_t o, int w) override { return inner_.Seek(fd, o, w); }
  int Truncate(int fd, off_t l) override {
    events.push_back({names_[fd], 't', l});
    return inner_.Truncate(fd, l);
  }
  int Sync(int fd) override {
    events.push_back({names_[fd], 's'});
    return inner_.Sync(fd);
  }
  int StartWriteBack(int fd, off_t o, off_t n) override {
    events.push_back({names_[fd], 'h', o, static_cast<size_t>(n)});
    return inner_.StartWriteBack(fd, o, n);
  }
  int Dup(int fd) override {
    const int d = inner_.Dup(fd);
    if (d >= 0) names_[d] = names_[fd];
    return d;
  }
  int Unlink(const std::string& p) override {
    events.push_back({std::filesystem::path(p).filename().string(), 'u'});
    return inner_.Unlink(p);
  }
  int SyncDirectory(const std::string& p) override {
    events.push_back({"", 'd'});
    return inner_.SyncDirectory(p);
  }

  std::vector<Event> events;

 private:
  platform::FaultFileSystem inner_;
  std::map<int, std::string> names_;
};

// The steps of a pack as the disk sees them, each run of equal steps told
// once: a disk may keep later writes and lose earlier ones that were not
// committed, so each commit must come between what it guards and what
// relies on it.
std::vector<std::string> Steps(const std::vector<WriteRecorder::Event>& events, int32_t p) {
  std::vector<std::string> steps;
  for (const WriteRecorder::Event& e : events) {
    if (e.what == 'h') continue;  // a hint, no step of its own
    std::string step;
    if (e.what == 'd') {
      step = "directory committed";
    } else if (e.file == kJournal) {
      step = e.what == 'w'   ? "journal written"
             : e.what == 's' ? "journal committed"
             : e.what == 'u' ? "journal deleted"
                             : "journal cut";
    } else if (e.file == kStoreName) {
      if (e.what == 's') {
        step = "store committed";
      } else if (e.what == 't') {
        step = "store cut";
      } else if (e.at == kStateFlagOffset && e.count == 1) {
        step = std::string("flag ") + e.first;
      } else {
        step = e.at < p ? "records moved" : "index written";
      }
    } else {
      continue;
    }
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  return steps;
}

TEST_F(NdxJournalTest, WritesAndCommitsReachTheDiskInTheOrderThatKeepsEveryRecord) {
  // The moves come in waves, each committed before the next writes over the
  // old places of its records (here the second wave over the first one's, and
  // the index over the second one's). The moves from behind the packed end
  // are trusted once the file is cut: they are committed before the cut
  // destroys their sources.
  const std::vector<std::string> finish = {"records moved",   "store committed", "records moved",
                                           "store committed", "index written",   "store committed",
                                           "store cut",       "store committed", "flag O",
                                           "store committed", "journal deleted"};
  // The journal's name is on the disk, not only its bytes, before the flag.
  std::vector<std::string> pack = {"journal written", "journal committed", "directory committed",
                                   "flag G", "store committed"};
  pack.insert(pack.end(), finish.begin(), finish.end());
  struct Case {
    const char* what;
    bool cut;  // the pack was cut short before anything moved: the opening finishes it
    std::vector<std::string> steps;
  };
  const Case cases[] = {{"a pack", false, pack}, {"finishing a cut pack", true, finish}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(c.cut ? Flagged(pristine_, 'G') : pristine_);
    std::filesystem::remove(kJournal);
    if (c.cut) PutFile(journal_, kJournal);
    WriteRecorder recorder;
    platform::SetFileSystem(&recorder);
    ASSERT_TRUE(OpenNdx(f_, kStoreName));
    if (!c.cut) PackNdx(f_);
    CloseNdx(f_);
    platform::SetFileSystem(nullptr);
    EXPECT_EQ(Steps(recorder.events, P()), c.steps);
    if (!c.cut) {
      // The pack hands every byte it moved to the write-back before the
      // commit that must wait for it.
      int moved = 0;
      const auto& ev = recorder.events;
      for (size_t i = 0; i < ev.size(); ++i) {
        const WriteRecorder::Event& w = ev[i];
        if (w.file != kStoreName || w.what != 'w' || w.at >= P() || w.at == kStateFlagOffset) {
          continue;
        }
        ++moved;
        bool hinted = false;
        for (size_t j = i + 1; j < ev.size() && !(ev[j].file == kStoreName && ev[j].what == 's');
             ++j) {
          const WriteRecorder::Event& h = ev[j];
          hinted = hinted ||
                   (h.file == kStoreName && h.what == 'h' && h.at <= w.at &&
                    w.at + static_cast<int64_t>(w.count) <= h.at + static_cast<int64_t>(h.count));
        }
        EXPECT_TRUE(hinted) << "the move written at " << w.at;
      }
      EXPECT_GT(moved, 0);
    }
    EXPECT_EQ(FileBytes(), packed_);
    EXPECT_FALSE(Exists(kJournal));
  }
}

// Stands for a process killed with SIGKILL right after its nth write of at
// least one byte, that write torn to its first bytes when asked: every write,
// cut, commit and deletion after it is dropped while the program goes on as
// if they were done. The files then hold what such a kill leaves behind (the
// host keeps every write that was done, in its order).
class DyingFileSystem final : public platform::FileSystem {
 public:
  static constexpr int64_t kWhole = -1, kHalf = -2;
  // keep: how many bytes of the nth write reach the file (kWhole, kHalf).
  DyingFileSystem(uint32_t nth, int64_t keep) : nth_(nth), keep_(keep) {}
  bool died() const { return dead_; }

  int Open(const std::string& p, int f, int m) override { return posix_.Open(p, f, m); }
  int Close(int fd) override { return posix_.Close(fd); }
  ssize_t Read(int fd, void* b, size_t n) override { return posix_.Read(fd, b, n); }
  ssize_t Write(int fd, const void* b, size_t n) override {
    if (dead_ || n == 0) return dead_ ? static_cast<ssize_t>(n) : posix_.Write(fd, b, n);
    if (++writes_ < nth_) return posix_.Write(fd, b, n);
    dead_ = true;
    const size_t kept = keep_ == kWhole ? n : keep_ == kHalf ? n / 2 : std::min<size_t>(keep_, n);
    if (kept > 0 && posix_.Write(fd, b, kept) != static_cast<ssize_t>(kept)) return -1;
    return static_cast<ssize_t>(n);
  }
  off_t Seek(int fd, off_t o, int w) override { return posix_.Seek(fd, o, w); }
  int Truncate(int fd, off_t l) override { return dead_ ? 0 : posix_.Truncate(fd, l); }
  int Sync(int fd) override { return dead_ ? 0 : posix_.Sync(fd); }
  int Dup(int fd) override { return posix_.Dup(fd); }
  int Unlink(const std::string& p) override { return dead_ ? 0 : posix_.Unlink(p); }

 private:
  platform::FileSystem& posix_ = platform::PosixFileSystem();
  uint32_t nth_;
  int64_t keep_;
  uint32_t writes_ = 0;
  bool dead_ = false;
};

// A pack killed after any of its writes, that write whole or torn, and the
// opening that finishes it killed again after any of its own writes: the next
// opening finishes the pack without the repair, and every record is where the
// pack puts it (or, for a kill before the flag "G", where it was).
TEST_F(NdxJournalTest, AKillAfterAnyWriteOfThePackOrOfItsFinishingLosesNothing) {
  struct Tear {
    const char* what;
    int64_t keep;
  } const tears[] = {{"whole", DyingFileSystem::kWhole},
                     {"torn in half", DyingFileSystem::kHalf},
                     {"torn after one byte", 1}};
  int finished = 0, untouched = 0;
  // Waves that end with a commit, and a wave that keeps the bytes in the
  // journal instead (the fixture never fills one).
  for (const int64_t wave : {int64_t{0}, kWaveBytes})
    for (const Tear& tear : tears) {
      NdxPackWaveBytes = wave;
      for (uint32_t first = 1;; ++first) {
        bool packKilled = true;
        for (uint32_t second = 0;; ++second) {
          SCOPED_TRACE("waves of " + std::to_string(wave) + " bytes, killed after write " +
                       std::to_string(first) + " of the pack (" + tear.what +
                       "), then after write " + std::to_string(second) + " of its finishing");
          PutFile(pristine_);
          std::filesystem::remove(kJournal);
          {
            DyingFileSystem dying(first, tear.keep);
            platform::SetFileSystem(&dying);
            EXPECT_TRUE(OpenNdx(f_, kStoreName));
            PackNdx(f_);
            CloseNdx(f_);
            platform::SetFileSystem(nullptr);
            packKilled = dying.died();
          }
          if (!packKilled) break;
          bool finishKilled = false;
          if (second > 0) {
            DyingFileSystem dying(second, DyingFileSystem::kWhole);
            platform::SetFileSystem(&dying);
            if (OpenNdx(f_, kStoreName)) CloseNdx(f_);
            platform::SetFileSystem(nullptr);
            finishKilled = dying.died();
          }
          if (second > 0 && !finishKilled) break;
          reports_.clear();
          damageCalls = 0;
          ASSERT_TRUE(OpenNdx(f_, kStoreName));
          CloseNdx(f_);
          EXPECT_EQ(damageCalls, 0) << "no repair";
          EXPECT_TRUE(reports_.messages().empty()) << reports_.messages().front();
          EXPECT_FALSE(Exists(kJournal));
          const std::string after = FileBytes();
          EXPECT_TRUE(after == packed_ || after == pristine_);
          if (second == 0) (after == packed_ ? finished : untouched) += 1;
          if (HasFailure()) return;
        }
        if (!packKilled) break;
      }
    }
  EXPECT_GT(finished, 0) << "some kills land after the flag G";
  EXPECT_GT(untouched, 0) << "some kills land before it";
}

TEST(JournalNameTest, TheStoresNameWithTheExtensionJnl) {
  struct Case {
    const char* store;
    const char* journal;  // "" when there is none
  } cases[] = {
      {"e-mail.msg", "e-mail.jnl"},
      {"C:\\MAIL\\E-MAIL.MSG", "C:\\MAIL\\E-MAIL.JNL"},
      {"mail.d/STORE", "mail.d/STORE.JNL"},
      {"..\\x.y\\inbox", "..\\x.y\\inbox.jnl"},
      {"OLD.JNL", "OLD.JN$"},  // never the store itself
      {"a.jnl", "a.jn$"},
      {"C:", ""},
      {"dir\\", ""},
  };
  for (const Case& c : cases) {
    char journal[kJournalNameSize] = "junk";
    EXPECT_EQ(JournalName(Z(c.store), journal), c.journal[0] != '\0') << c.store;
    EXPECT_STREQ(journal, c.journal) << c.store;
  }
  // The name must fit the area DOS is handed names in.
  char journal[kJournalNameSize];
  EXPECT_TRUE(JournalName(Z(std::string(75, 'x') + ".MSG"), journal));
  EXPECT_FALSE(JournalName(Z(std::string(76, 'x')), journal));
}

TEST(JournalChecksumTest, SameBytesSameValueHoweverTheyAreHandedOver) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 37 % 256));
  JournalChecksum whole;
  whole.Add(bytes.data(), static_cast<uint32_t>(bytes.size()));
  for (size_t piece : {1u, 3u, 7u, 8u, 9u, 31u, 32u, 33u, 500u}) {
    JournalChecksum pieces;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      pieces.Add(bytes.data() + at, static_cast<uint32_t>(std::min(piece, bytes.size() - at)));
    }
    EXPECT_EQ(pieces.Value(), whole.Value()) << piece;
  }
  // Any changed bit, a byte more or a byte less gives another value.
  for (size_t at : {0u, 100u, 517u, 999u}) {
    std::string changed = bytes;
    changed[at] ^= 0x80;
    JournalChecksum other;
    other.Add(changed.data(), 1000);
    EXPECT_NE(other.Value(), whole.Value()) << at;
  }
  // Two words that trade places give another value too.
  std::string swapped = bytes;
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  JournalChecksum traded, longer, shorter;
  traded.Add(swapped.data(), 1000);
  EXPECT_NE(traded.Value(), whole.Value());
  longer.Add((bytes + '\0').data(), 1001);
  shorter.Add(bytes.data(), 999);
  EXPECT_NE(longer.Value(), whole.Value());
  EXPECT_NE(shorter.Value(), whole.Value());
}

}  // namespace
