#include "purge/run_context.h"

#include "dos/files.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"

namespace {

class RealRunEffects : public RunEffects {
 public:
  uint16_t DeleteRecord(BtrFile& dataBase) override { return BtrOp(dataBase, kBtrDelete, 0); }
  uint16_t DeleteAttachment(ConstStr path) override { return DeleteFile(path); }
  void PackStore(NdxFile& store) override { PackNdx(store); }
};

std::string Text(ConstStr s) { return std::string(s.data(), Length(s)); }

int32_t StoreSize(NdxFile& store) {
  int32_t size = 0, waste = 0;
  uint16_t percent = 0, live = 0, deleted = 0;
  NdxInfo(store, size, waste, percent, live, deleted);
  return size;
}

}  // namespace

RunEffects& RealEffects() {
  static RealRunEffects real;
  return real;
}

uint16_t RunContext::DeleteRecord(BtrFile& dataBase) {
  const uint16_t status = effects_->DeleteRecord(dataBase);
  if (status == 0) {
    ++report_.recordsDeleted;
  } else {
    ++report_.deleteFailures;
  }
  return status;
}

uint16_t RunContext::DeleteAttachment(ConstStr path, ConstStr name, ConstStr msgId) {
  const uint16_t status = effects_->DeleteAttachment(path);
  if (status == 0) report_.filesDeleted.push_back({Text(name), Text(msgId)});
  return status;
}

void RunContext::PackStore(NdxFile& store) {
  report_.storeBytesBefore = StoreSize(store);
  effects_->PackStore(store);
  report_.storeBytesAfter = StoreSize(store);
}

void RunContext::NoteFileKept(ConstStr name, ConstStr msgId, const std::string& reason) {
  report_.filesKept.push_back({Text(name), Text(msgId), reason});
}

void RunContext::Fail(ExitCode code) {
  if (exit_ == ExitCode::kDone) exit_ = code;
}

RunContext& CurrentRun() {
  static RunContext run;
  return run;
}
