// Doubly linked list with a self-linked empty head.
#pragma once

#include "uefi/base.h"

LIST_ENTRY* InitializeListHead(LIST_ENTRY* Head);
LIST_ENTRY* InsertTailList(LIST_ENTRY* Head, LIST_ENTRY* Node);  // returns Head
LIST_ENTRY* GetFirstNode(const LIST_ENTRY* Head);
LIST_ENTRY* GetNextNode(const LIST_ENTRY* Head, const LIST_ENTRY* Node);
BOOLEAN IsListHead(const LIST_ENTRY* Head, const LIST_ENTRY* Node);
