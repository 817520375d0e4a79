// Reading the records of an open NdxFile and the values of their fields.
//
// A descriptor has one current record: ReadRecord loads a record by name into
// CurrentRecord (one element per field, in the structure's order) with one
// file read, turning the bytes into a list without copying them; GetField
// delivers a named field of a named record and reads the record only when it
// is not already current. Fields are named as in the file's structure, with
// dotted names for subfields ("ADDRESS.CITY") and RECORD for the whole record.
// A record that does not exist leaves an empty template current under its
// name.
//
// Lists that GetField delivers (a list-valued field, or RECORD) belong to the
// current record: they stay valid until a ReadRecord of another name or
// CloseNdx, and the caller never disposes of them.
#pragma once

#include <cstdint>

#include "indexed_file/ndx_format.h"
#include "lists/gen_list.h"
#include "text/strings.h"

// Makes the record named name (blanks compressed) current. TRUE when it is now
// current, was found and is not an abandoned copy ("G"). Not in the index:
// FALSE, a template is current under name. No memory for the record plus 1000
// bytes: "Mem", FALSE, no current record. A record the list module cannot
// take (no memory for its nodes, or more elements than one node block holds:
// "RecSize too small"): FALSE, its buffer released, no current record. A
// record whose name element is longer than 20 characters: "RecDam", FALSE.
bool ReadRecord(NdxFile& f, ConstStr name);

// Copies the value of field fieldName of record recName into value (capacity
// bytes) and its kind into kind: -1 a 4-byte List reference, -2 a text, other
// kinds raw bytes. FALSE when the record or the field is not there, or the
// value did not fit (the part that fits is copied; a text may lose only its
// NUL). kind keeps its value when the field was not located.
bool GetField(NdxFile& f, ConstStr recName, ConstStr fieldName, int16_t& kind, void* value,
              uint16_t capacity);

// Locates fieldName (upper-cased; "A.B" names subfield B of field A) in
// structure. On entry list is the record list that belongs to structure and
// position 0; on success list is the (sub)list that holds the field and
// position its number there, 0 for RECORD.
bool FindField(List structure, ConstStr fieldName, List& list, uint16_t& position);

// Appends to out one empty value per field of structure: an empty text, or an
// empty list filled the same way for a field with subfields. A list where a
// name belongs is reported as "BadStruc".
void MakeTemplate(List& structure, List& out);

// Undoes the escaping of the byte FDh in every payload of list and its
// sublists: the byte after each FDh is dropped.
void Unescape(List& list);
