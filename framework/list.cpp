/*
 * Keeps a circular list in which the head is an entry too, so no operation tests for NULL.
 */
#include "framework/list.h"

LIST_ENTRY* InitializeListHead(LIST_ENTRY* Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
  return Head;
}

LIST_ENTRY* InsertTailList(LIST_ENTRY* Head, LIST_ENTRY* Node) {
  Node->ForwardLink = Head;
  Node->BackLink = Head->BackLink;
  // Node->BackLink is the old last node, or Head itself when the list was empty.
  Node->BackLink->ForwardLink = Node;
  Head->BackLink = Node;
  return Head;
}

LIST_ENTRY* GetFirstNode(const LIST_ENTRY* Head) { return Head->ForwardLink; }

LIST_ENTRY* GetNextNode(const LIST_ENTRY*, const LIST_ENTRY* Node) { return Node->ForwardLink; }

BOOLEAN IsListHead(const LIST_ENTRY* Head, const LIST_ENTRY* Node) { return Node == Head; }
