/*
 * Converts between a structure's raw bytes and JSON text, driven by a key table walked row by row
 * until a null key. Writing builds a cJSON tree from the bytes and prints it; reading parses the
 * text and copies matching values into the structure. Both directions recurse through sub_key for
 * nested structures and arrays of them, and both pass a row through row_fits before touching its
 * bytes, so a bad row is skipped while the rest still converts. The tree lives for one call; the
 * printed text or a newly allocated structure goes to the caller.
 */
#include "cjson_struct.h"

#include <cJSON.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_ctrl.h"

namespace {

struct JsonDeleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Byte size of one element of an array of scalars; 0 for element types that have none.
int32_t scalar_size(int32_t type)
{
    switch (type) {
    case KEY_TYPE_INT8: return 1;
    case KEY_TYPE_INT16: return 2;
    case KEY_TYPE_INT32: return 4;
    case KEY_TYPE_FLOAT: return 4;
    case KEY_TYPE_DOUBLE: return 8;
    default: return 0;
    }
}

// Distance in bytes between neighbouring array elements. For structures it comes from the first
// row of the nested table, which also holds for an empty table because CJSON_KEY_END fills
// struct_size. 0 means the elements cannot be converted.
int32_t element_stride(const cjson_key_info_t &row)
{
    if (row.array_type == KEY_TYPE_OBJECT) {
        return row.sub_key ? row.sub_key[0].struct_size : 0;
    }
    return scalar_size(row.array_type);
}

// A wrong table must not make either direction touch bytes outside the member.
bool row_fits(const cjson_key_info_t &row)
{
    // Subtracting size from struct_size, rather than adding it to offset, avoids an overflowing
    // sum. In a 16-byte record a 4-byte member fits at offset 12 (12 <= 16 - 4) but not at 13.
    if (row.offset < 0 || row.size < 0 || row.offset > row.struct_size - row.size) {
        ZQ_LOGE("member %s: offset %d size %d outside the record of %d bytes", row.key, row.offset,
                row.size, row.struct_size);
        return false;
    }
    int64_t need = 0;
    if (row.type == KEY_TYPE_ARRAY) {
        if (row.array_num < 0) {
            ZQ_LOGE("member %s: negative element count %d", row.key, row.array_num);
            return false;
        }
        // Widened to 64 bits before multiplying, so a large count cannot wrap to a small need. Ten
        // 32-bit elements need 40 bytes, so a row giving 36 is refused. An unsupported element
        // type has stride 0 and passes here; the array functions report it.
        need = (int64_t)row.array_num * element_stride(row);
    } else if (row.type == KEY_TYPE_OBJECT) {
        need = row.sub_key ? row.sub_key[0].struct_size : 0;
    } else if (row.type == KEY_TYPE_STRING) {
        // Even empty text needs a byte for its closing zero, so a text member of size 0 is
        // refused.
        need = 1;
    } else {
        need = scalar_size(row.type);
    }
    if (need > row.size) {
        ZQ_LOGE("member %s: needs %lld bytes, the row gives %d", row.key, (long long)need, row.size);
        return false;
    }
    return true;
}

// memcpy works at any address, while dereferencing a cast pointer could break alignment or
// aliasing rules.
template <typename T>
T load(const uint8_t *at)
{
    T value;
    memcpy(&value, at, sizeof(value));
    return value;
}

template <typename T>
void store(uint8_t *at, T value)
{
    memcpy(at, &value, sizeof(value));
}

// Integers are read unsigned, so a 32-bit -1 becomes 4294967295 in the text.
cJSON *scalar_to_json(int32_t type, const uint8_t *at)
{
    switch (type) {
    case KEY_TYPE_INT8: return cJSON_CreateNumber(load<uint8_t>(at));
    case KEY_TYPE_INT16: return cJSON_CreateNumber(load<uint16_t>(at));
    case KEY_TYPE_INT32: return cJSON_CreateNumber(load<uint32_t>(at));
    // Widening is exact, so the text shows the float's real value: 0.1f comes out near
    // 0.100000001490116.
    case KEY_TYPE_FLOAT: return cJSON_CreateNumber((double)load<float>(at));
    case KEY_TYPE_DOUBLE: return cJSON_CreateNumber(load<double>(at));
    default: return nullptr;
    }
}

// Converting a double beyond float's range is undefined in C++, so such values become infinity
// explicitly: 1e39 gives HUGE_VALF. NaN fails both comparisons and passes through the cast.
float double_to_float(double value)
{
    if (value > FLT_MAX) {
        return HUGE_VALF;
    }
    if (value < -FLT_MAX) {
        return -HUGE_VALF;
    }
    return (float)value;
}

// A value of another JSON kind leaves the member as it was.
void scalar_from_json(int32_t type, const cJSON *item, uint8_t *at)
{
    if (!cJSON_IsNumber(item)) {
        return;
    }
    switch (type) {
    // Narrowing keeps the low 8 bits: 300 is stored as 44, and -1 and 255 give the same byte.
    case KEY_TYPE_INT8: store<uint8_t>(at, (uint8_t)item->valueint); break;
    case KEY_TYPE_INT16: store<uint16_t>(at, (uint16_t)item->valueint); break;
    case KEY_TYPE_INT32: store<int32_t>(at, (int32_t)item->valueint); break;
    case KEY_TYPE_FLOAT: store<float>(at, double_to_float(item->valuedouble)); break;
    case KEY_TYPE_DOUBLE: store<double>(at, item->valuedouble); break;
    default: break;
    }
}

// Declared ahead because arrays of structures and structures holding arrays convert each other
// recursively.
cJSON *object_to_json(const cjson_key_info_t *kinfo, const uint8_t *base);

// Copies the elements into aligned storage of the type the cJSON array constructors expect. The
// count cannot be negative, since row_fits has refused such rows.
template <typename T>
std::vector<T> load_elements(const uint8_t *at, int32_t count)
{
    std::vector<T> values((size_t)count);
    if (count > 0) {
        memcpy(values.data(), at, sizeof(T) * (size_t)count);
    }
    return values;
}

cJSON *array_to_json(const cjson_key_info_t &row, const uint8_t *at)
{
    switch (row.array_type) {
    case KEY_TYPE_INT8:
    case KEY_TYPE_INT16: {
        // These widths have no cJSON array constructor, so elements are added singly and read
        // unsigned: an 8-bit -1 prints as 255.
        cJSON *array = cJSON_CreateArray();
        const int32_t stride = scalar_size(row.array_type);
        for (int32_t i = 0; array && i < row.array_num; i++) {
            cJSON_AddItemToArray(array, scalar_to_json(row.array_type, at + (size_t)i * stride));
        }
        return array;
    }
    case KEY_TYPE_INT32: {
        // Elements are read signed here, so a stored -1 prints as -1, unlike a 32-bit scalar
        // member.
        std::vector<int> values = load_elements<int>(at, row.array_num);
        return cJSON_CreateIntArray(values.data(), row.array_num);
    }
    case KEY_TYPE_FLOAT: {
        std::vector<float> values = load_elements<float>(at, row.array_num);
        return cJSON_CreateFloatArray(values.data(), row.array_num);
    }
    case KEY_TYPE_DOUBLE: {
        std::vector<double> values = load_elements<double>(at, row.array_num);
        return cJSON_CreateDoubleArray(values.data(), row.array_num);
    }
    case KEY_TYPE_OBJECT: {
        if (!row.sub_key) {
            printf("ERROR: kinfo[i].sub_key should not be NULL\n");
            return nullptr;
        }
        cJSON *array = cJSON_CreateArray();
        const int32_t stride = row.sub_key[0].struct_size;
        for (int32_t i = 0; array && i < row.array_num; i++) {
            cJSON_AddItemToArray(array, object_to_json(row.sub_key, at + (size_t)i * stride));
        }
        return array;
    }
    default:
        printf(" %d Not Support\n", row.array_type);
        return nullptr;
    }
}

cJSON *object_to_json(const cjson_key_info_t *kinfo, const uint8_t *base)
{
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        return nullptr;
    }
    for (const cjson_key_info_t *row = kinfo; row->key; row++) {
        if (row->type < KEY_TYPE_INT8 || row->type > KEY_TYPE_ARRAY || !row_fits(*row)) {
            continue;
        }
        const uint8_t *at = base + row->offset;
        cJSON *item = nullptr;
        switch (row->type) {
        case KEY_TYPE_STRING: {
            // A member filled without its zero still ends at the member's edge.
            std::string text((const char *)at, strnlen((const char *)at, (size_t)row->size));
            item = cJSON_CreateString(text.c_str());
            break;
        }
        case KEY_TYPE_OBJECT:
            if (row->sub_key) {
                // The member's address becomes the new base, because offsets in the nested table
                // count from the nested structure's start.
                item = object_to_json(row->sub_key, at);
            }
            break;
        case KEY_TYPE_ARRAY:
            item = array_to_json(*row, at);
            break;
        default:
            item = scalar_to_json(row->type, at);
            break;
        }
        // A null item, such as from an unsupported element type or a missing nested table, leaves
        // the member out of the text. Otherwise root takes ownership of it.
        if (item) {
            cJSON_AddItemToObject(root, row->key, item);
        }
    }
    return root;
}

void object_from_json(const cjson_key_info_t *kinfo, const cJSON *object, uint8_t *base);

void string_from_json(const cjson_key_info_t &row, const cJSON *item, uint8_t *at)
{
    if (!cJSON_IsString(item) || !item->valuestring) {
        return;
    }
    const size_t length = strlen(item->valuestring);
    // Equal length is refused too, because the zero needs a byte: an 8-byte member takes at most 7
    // bytes of text.
    if (length >= (size_t)row.size) {
        ZQ_LOGW("%s: text of %zu bytes does not fit in %d, left unchanged", row.key, length, row.size);
        return;
    }
    memcpy(at, item->valuestring, length + 1);
}

void array_from_json(const cjson_key_info_t &row, const cJSON *array, uint8_t *at)
{
    if (!cJSON_IsArray(array)) {
        return;
    }
    const int32_t stride = element_stride(row);
    // Must come before the loop: with stride 0 all elements would land on the same address.
    if (stride == 0) {
        if (row.array_type == KEY_TYPE_OBJECT) {
            printf("ERROR: kinfo[i].sub_key should not be NULL\n");
        } else {
            printf(" %d Not Support\n", row.array_type);
        }
        return;
    }
    const int32_t count = cJSON_GetArraySize(array);
    // The shorter side sets the limit. Three values for a five-element member fill elements 0 to 2
    // and leave 3 and 4 as they were; surplus values are ignored. Positions are kept, so [1,"x",3]
    // sets elements 0 and 2 of a number array.
    for (int32_t i = 0; i < count && i < row.array_num; i++) {
        const cJSON *element = cJSON_GetArrayItem(array, i);
        if (!element) {
            continue;
        }
        uint8_t *element_at = at + (size_t)i * stride;
        if (row.array_type == KEY_TYPE_OBJECT) {
            if (cJSON_IsObject(element)) {
                object_from_json(row.sub_key, element, element_at);
            }
        } else {
            scalar_from_json(row.array_type, element, element_at);
        }
    }
}

void object_from_json(const cjson_key_info_t *kinfo, const cJSON *object, uint8_t *base)
{
    for (const cjson_key_info_t *row = kinfo; row->key; row++) {
        if (row->type < KEY_TYPE_INT8 || row->type > KEY_TYPE_ARRAY || !row_fits(*row)) {
            continue;
        }
        // cJSON matches names here without regard to letter case and returns the first match when
        // a name is repeated.
        const cJSON *item = cJSON_GetObjectItem(object, row->key);
        if (!item) {
            continue;
        }
        uint8_t *at = base + row->offset;
        switch (row->type) {
        case KEY_TYPE_STRING:
            string_from_json(*row, item, at);
            break;
        case KEY_TYPE_OBJECT:
            if (row->sub_key && cJSON_IsObject(item)) {
                object_from_json(row->sub_key, item, at);
            }
            break;
        case KEY_TYPE_ARRAY:
            array_from_json(*row, item, at);
            break;
        default:
            scalar_from_json(row->type, item, at);
            break;
        }
    }
}

} // namespace

extern "C" char *cjson_object2string(const cjson_key_info_t *kinfo, const void *obj)
{
    if (!kinfo || !obj) {
        return nullptr;
    }
    JsonPtr root(object_to_json(kinfo, (const uint8_t *)obj));
    if (!root) {
        return nullptr;
    }
    return cJSON_Print(root.get());
}

extern "C" int32_t cjson_string2object_checked(const cjson_key_info_t *kinfo, const char *text, void *obj)
{
    if (!kinfo || !text || !obj) {
        return -1;
    }
    JsonPtr root(cJSON_Parse(text));
    // Also covers a failed parse, since cJSON_IsObject is false for null. Nothing has been written
    // to obj yet.
    if (!cJSON_IsObject(root.get())) {
        return -1;
    }
    object_from_json(kinfo, root.get(), (uint8_t *)obj);
    return 0;
}

extern "C" void *cjson_string2object(const cjson_key_info_t *kinfo, const char *text, void *obj)
{
    if (!kinfo) {
        return obj;
    }
    if (!obj) {
        // Zeroed so that members the text leaves out read as 0 rather than heap garbage.
        obj = calloc(1, (size_t)kinfo[0].struct_size);
        if (!obj) {
            return nullptr;
        }
    }
    // The result is dropped on purpose of the contract: unusable text still returns the structure,
    // zeroed if allocated here. Callers that must tell the difference use the checked form.
    cjson_string2object_checked(kinfo, text, obj);
    return obj;
}
