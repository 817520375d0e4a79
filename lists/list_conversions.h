// Conversions between lists and byte blocks or files.
//
// A conversion is described by a begin delimiter A and an end delimiter B
// (strings of at most 16 characters, either may be empty), a record size R
// (0: elements are delimited) and a kind K. K from -536 to -1 makes the block
// untyped (every element gets kind K, the block holds bare element bytes); any
// other K makes it typed (each element carries its own 2-byte kind and K is
// not used). The layouts:
//   * fixed records (R > 0, A and B empty): R-byte elements back to back;
//   * one delimiter (A = B): every element is followed by B (text lines with
//     B = CrLf and K = -2);
//   * two delimiters (A <> B), the serialised list: A, [kind], payload, B for
//     each element, a sublist's payload being its own elements, so a sublist
//     ends with two B in a row.
// Element payloads must not contain B. Whatever the bytes, the loaders never
// read or write outside the block they are given.
#pragma once

#include <cstdint>

#include "lists/gen_list.h"
#include "storage/vstorage.h"
#include "text/strings.h"

// Turns block (size bytes) into the elements of l in place: the node block
// (which also holds the block's registry entry up to 3853 nodes; beyond that
// the entry is a registry element of its own) and, for a list that owns no
// blocks yet, its registry are the only allocations; nothing is copied, and l
// owns the block from then on (it is released when l is disposed). In a typed block
// the 4 bytes before each sublist's kind field are overwritten with the child
// list's reference. Only elements followed by B are built. l must be a fresh
// empty list. Reports: "Delim-RecSize conflict" (R with delimiters), "RecSize
// too small" (more than 3854 nodes needed: the node block would exceed the
// largest block the heap grants) with ListStatus 6 - the block then stays the caller's; no
// memory for the node block: ListStatus 6 without a report, the block stays
// the caller's. ListStatus 6 and an empty l thus always mean the block was not
// taken. A trailing partial record: "Bad Recsize", ListStatus 1, list built.
void BlockToList(Handle block, uint16_t size, ConstStr a, ConstStr b, uint16_t recordSize,
                 int16_t kind, List l);

// As BlockToList, but appends copies (single nodes) to the live list l and
// releases the block (Dealloc with size) at the end; bytes after the last B
// become a final element. Reports "Delim-RecSize conflict" and "Bad Recsize"
// before reading, and then the block stays the caller's. Nesting deeper than
// 3855 levels (more than a list loaded in place can have) is read as plain
// elements. Elements short of memory are missing ("Lack Memory", ListStatus 6
// at the end).
void HandleToList(Handle block, uint16_t size, ConstStr a, ConstStr b, uint16_t recordSize,
                  int16_t kind, List l);

// Writes l into one new DosAlloc block in the layout A and B give (element
// bytes back to back when both are empty); the caller releases it with
// DosDealloc (block, size) when size > 0 (an empty result holds no block). recordSize: the size
// every leaf element would have if the block were equal records, else 0. Larger than 65535 bytes or
// no memory: ListStatus 6 ("Lack Memory" only when the final size is refused).
void ListToBlock(List l, ConstStr a, ConstStr b, Address& block, uint16_t& size,
                 uint16_t& recordSize);

// Writes l to the open file as the whole list written as one element (at
// depth 0 it is framed by A and, in typed output, FFh FFh ... B). Uses one
// block and one write when memory allows, else writes element by element.
// written counts every byte written; the first failed write ends the
// operation with its status (0 done). depth is 0 for callers.
uint16_t ListToFile(List l, uint16_t file, ConstStr a, ConstStr b, uint16_t depth,
                    int32_t& written);

// Appends the CR LF lines of the named text file (found along "PATH") to l as
// text elements without CR LF and NUL, pointing into the file's bytes that l
// then owns; a last line without CR LF is not loaded. Result: a file status
// (0 done, 2 not found), 8 no memory (l may have been disposed and is then
// nil), 13 a chunk without CR LF in its last 32000 bytes (a chunk ends after
// its last CR LF). l must be live.
uint16_t TextFileToList(ConstStr name, List& l);

// As TextFileToList for a text whose lines end at LF, with or without a CR
// before it (the CR is not part of the line); chunks end after their last LF.
// Files written on either kind of system load alike.
uint16_t LfTextFileToList(ConstStr name, List& l);
