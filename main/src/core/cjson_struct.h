// Table-driven conversion between plain fixed-layout structures and JSON text.
// A key table describes one structure: one row per member (JSON name, type,
// byte offset, byte size), nested structures through sub_key; a row with a null
// key ends the table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KEY_TYPE_INT8 = 1,
    KEY_TYPE_INT16 = 2,
    KEY_TYPE_INT32 = 3,
    KEY_TYPE_FLOAT = 4,
    KEY_TYPE_DOUBLE = 5,
    KEY_TYPE_STRING = 6,
    KEY_TYPE_OBJECT = 7,
    KEY_TYPE_ARRAY = 8,
};

typedef struct cjson_key_info_s {
    int32_t struct_size;                   // size of the whole described structure, same in every row
    int32_t type;                          // KEY_TYPE_*
    const char *key;                       // JSON member name; NULL ends the table
    int32_t offset;                        // byte offset of the member
    int32_t size;                          // byte size of the member (text: capacity with the zero)
    const struct cjson_key_info_s *sub_key; // nested table for objects and arrays of objects
    int32_t array_num;                     // arrays: element count
    int32_t array_type;                    // arrays: element type (1-5 or 7)
} cjson_key_info_t;

// Rows are written with these so that offset and size always come from the record itself.
#define CJSON_KEY_SCALAR(st, member, ktype) \
    { (int32_t)sizeof(st), (ktype), #member, (int32_t)offsetof(st, member), \
      (int32_t)sizeof(((st *)0)->member), NULL, 0, 0 }
#define CJSON_KEY_OBJECT(st, member, sub) \
    { (int32_t)sizeof(st), KEY_TYPE_OBJECT, #member, (int32_t)offsetof(st, member), \
      (int32_t)sizeof(((st *)0)->member), (sub), 0, 0 }
#define CJSON_KEY_ARRAY(st, member, etype, sub) \
    { (int32_t)sizeof(st), KEY_TYPE_ARRAY, #member, (int32_t)offsetof(st, member), \
      (int32_t)sizeof(((st *)0)->member), (sub), \
      (int32_t)(sizeof(((st *)0)->member) / sizeof(((st *)0)->member[0])), (etype) }
#define CJSON_KEY_END(st) { (int32_t)sizeof(st), 0, NULL, 0, 0, NULL, 0, 0 }

// The structure as newly allocated, indented JSON text (release with free);
// NULL when the table or structure is missing or memory runs out.
char *cjson_object2string(const cjson_key_info_t *kinfo, const void *obj);

// Fills obj from the JSON text; members the text does not name, or names with a
// value of the wrong kind, keep their bytes. With obj NULL a zeroed structure of
// the table's struct_size is allocated (release with free). Returns the
// structure, NULL only when that allocation fails.
void *cjson_string2object(const cjson_key_info_t *kinfo, const char *text, void *obj);

// As cjson_string2object into an existing structure, but tells whether the text
// was a JSON object at all: 0 when it was (members filled), -1 when it was not
// (structure untouched).
int32_t cjson_string2object_checked(const cjson_key_info_t *kinfo, const char *text, void *obj);

#ifdef __cplusplus
}
#endif
