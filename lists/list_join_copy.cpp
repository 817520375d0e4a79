// Joining two lists and deep copying: Join, Copy.
#include <cstring>

#include "lists/gen_list.h"
#include "lists/list_nodes.h"

using namespace genlist;

void Join(List& a, List& b, uint16_t n) {
  ListHeader* ha = Resolve(a);
  ListHeader* hb = Resolve(b);
  if (ha == nullptr || hb == nullptr) {
    ListStatus = 3;
    ReportComposed("Uninit. list passed to ", "Join");
    return;
  }
  if (static_cast<uint32_t>(ha->count) + hb->count > MaxBlock) {
    Report("Join too long");
    return;
  }
  if (ha->count > 0) {
    // Child lists move with their elements and now belong to b.
    for (NodeRef r = ha->first; r != kNilNode; r = NodeAt(r)->next) {
      if (ListHeader* child = Resolve(OwnedChild(a, NodeAt(r)))) child->parent = b;
    }
    if (hb->count == 0) {
      hb->first = ha->first;
      hb->last = ha->last;
    } else if (n > hb->count) {
      NodeAt(hb->last)->next = ha->first;
      NodeAt(ha->first)->previous = hb->last;
      hb->last = ha->last;
    } else if (n <= 1) {
      NodeAt(ha->last)->next = hb->first;
      NodeAt(hb->first)->previous = ha->last;
      hb->first = ha->first;
    } else {
      Seek(hb, n);
      ListNode* at = NodeAt(hb->cursor);
      NodeAt(at->previous)->next = ha->first;
      NodeAt(ha->first)->previous = at->previous;
      NodeAt(ha->last)->next = hb->cursor;
      at->previous = ha->last;
    }
    hb->count = static_cast<uint16_t>(hb->count + ha->count);
    hb->cursor = hb->first;
    hb->position = 1;
  }
  // Header fields are packed: the registries are handled through copies.
  List from = ha->blocks;
  if (ListHeader* registry = Resolve(from)) {
    List to = hb->blocks;
    if (registry->count == 0) {
      DisposeList(from);
    } else if (Resolve(to) == nullptr) {
      // b takes a's registry over as it stands.
      hb->blocks = from;
    } else {
      Join(from, to, 0xFFFF);
    }
  }
  ha->marker = 0;
  ReleaseHeader(a, ha);
  ListStatus = 0;
}

void Copy(List l, List& newList) {
  ListStatus = 0;
  ListHeader* h = CheckList(l, "Copy");
  if (h == nullptr) return;
  NewList(newList);
  if (ListStatus != 0) return;
  uint16_t i = 0;
  for (NodeRef r = h->first; r != kNilNode; r = NodeAt(r)->next) {
    const ListNode* node = NodeAt(r);
    ++i;
    if (node->kind == kSubListKind && node->size == 4) {
      List child = OwnedChild(l, node);
      List copy = kNilList;
      if (child != kNilList) Copy(child, copy);
      InsertBytes(&copy, 4, kSubListKind, newList, i);
      // A copy that found no place would belong to nobody.
      if (ListStatus == 6 && Resolve(copy) != nullptr) DisposeList(copy);
    } else {
      InsertBytes(ElementBytes(node), node->size, node->kind, newList, i);
    }
  }
  // Every element of l has been read in turn: its cursor ends on the last.
  if (h->count > 0) Seek(h, h->count);
  Seek(Resolve(newList), 1);
}
