/*
 * Checks the table-driven mapping between C structures and JSON text in both directions. Cases
 * start from a filled or zeroed record, convert it, and compare whole records byte by byte, so a
 * write to a member the text did not name is caught too. The text side is examined by parsing it
 * with cJSON. Hand-built rows cover kinds the mapping has to leave out, and the last case runs the
 * printed sample round trip.
 */
#include <gtest/gtest.h>

#include <cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "../common/test_json.h"
#include "cjson_direct_test.h"
#include "cjson_struct.h"

namespace {

// A label holds five characters and its terminator, so "first" just fits and "toolong" does not.
struct inner_t {
    int32_t id;
    char label[6];
};

struct record_t {
    int8_t i8;
    int16_t i16;
    int32_t i32;
    float f;
    double d;
    char text[8];
    inner_t inner;
    uint8_t a8[3];
    uint16_t a16[2];
    int32_t a32[3];
    float af[2];
    double ad[2];
    inner_t objs[2];
};

const cjson_key_info_t inner_key[] = {
    CJSON_KEY_SCALAR(inner_t, id, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(inner_t, label, KEY_TYPE_STRING),
    CJSON_KEY_END(inner_t),
};

// Row order is the order of members in the written text, which a case below checks; the end row
// closes the table.
const cjson_key_info_t record_key[] = {
    CJSON_KEY_SCALAR(record_t, i8, KEY_TYPE_INT8),
    CJSON_KEY_SCALAR(record_t, i16, KEY_TYPE_INT16),
    CJSON_KEY_SCALAR(record_t, i32, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(record_t, f, KEY_TYPE_FLOAT),
    CJSON_KEY_SCALAR(record_t, d, KEY_TYPE_DOUBLE),
    CJSON_KEY_SCALAR(record_t, text, KEY_TYPE_STRING),
    CJSON_KEY_OBJECT(record_t, inner, inner_key),
    CJSON_KEY_ARRAY(record_t, a8, KEY_TYPE_INT8, NULL),
    CJSON_KEY_ARRAY(record_t, a16, KEY_TYPE_INT16, NULL),
    CJSON_KEY_ARRAY(record_t, a32, KEY_TYPE_INT32, NULL),
    CJSON_KEY_ARRAY(record_t, af, KEY_TYPE_FLOAT, NULL),
    CJSON_KEY_ARRAY(record_t, ad, KEY_TYPE_DOUBLE, NULL),
    CJSON_KEY_ARRAY(record_t, objs, KEY_TYPE_OBJECT, inner_key),
    CJSON_KEY_END(record_t),
};

using Text = test_support::owned_text_t;
using Json = test_support::owned_json_t;

// Distinct non-zero values everywhere, padding zeroed so records compare bytewise.
record_t sample()
{
    record_t r;
    memset(&r, 0, sizeof(r));
    r.i8 = -5;
    r.i16 = -1234;
    r.i32 = 123456789;
    r.f = 1.5f;
    r.d = 3.141592653589793;
    strcpy(r.text, "abc");
    r.inner.id = 7;
    strcpy(r.inner.label, "in");
    // The values 255 and 65535 are the largest the unsigned elements hold, so a conversion that
    // clamped them to a signed range would show.
    r.a8[0] = 1, r.a8[1] = 2, r.a8[2] = 255;
    r.a16[0] = 65535, r.a16[1] = 300;
    r.a32[0] = -7, r.a32[1] = 0, r.a32[2] = 2000000000;
    r.af[0] = 0.25f, r.af[1] = -2.5f;
    r.ad[0] = 1e-300, r.ad[1] = -0.1;
    r.objs[0].id = 10;
    strcpy(r.objs[0].label, "first");
    r.objs[1].id = 20;
    strcpy(r.objs[1].label, "2nd");
    return r;
}

record_t zeroed()
{
    record_t r;
    memset(&r, 0, sizeof(r));
    return r;
}

// Small negative integers survive because reading undoes the unsigned writing: i8 = -5 is written
// as 251 and cut back to 8 bits as -5. The sample keeps i32 positive because a negative one does
// not return intact.
TEST(CjsonStruct, RoundTripKeepsEveryByte)
{
    record_t in = sample();
    Text text(cjson_object2string(record_key, &in));
    ASSERT_TRUE(text);
    record_t out = zeroed();
    ASSERT_EQ(cjson_string2object(record_key, text.get(), &out), &out);
    EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0) << text.get();
}

TEST(CjsonStruct, TextHasTableOrderNestingAndUnsignedIntegers)
{
    record_t in = sample();
    in.i32 = -1;
    Text text(cjson_object2string(record_key, &in));
    ASSERT_TRUE(text);
    Json root(cJSON_Parse(text.get()));
    ASSERT_TRUE(cJSON_IsObject(root.get()));

    const char *order[] = {"i8", "i16", "i32", "f", "d", "text", "inner", "a8", "a16", "a32", "af", "ad", "objs"};
    const cJSON *item = root->child;
    for (const char *key : order) {
        ASSERT_NE(item, nullptr) << key;
        EXPECT_STREQ(item->string, key);
        item = item->next;
    }
    EXPECT_EQ(item, nullptr);

    // Scalars are written as unsigned values of their own width: 256 - 5 = 251, 65536 - 1234 =
    // 64302, and -1 in 32 bits gives 4294967295.
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "i8")->valuedouble, 251);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "i16")->valuedouble, 64302);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "i32")->valuedouble, 4294967295.0);
    // Arrays of 32-bit elements stay signed.
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(root.get(), "a32"), 0)->valuedouble, -7);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "inner"), "label")->valuestring, "in");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(root.get(), "objs")), 2);
    // Indented output, as the configuration file is written.
    EXPECT_NE(strchr(text.get(), '\n'), nullptr);
}

// The -1 is written as 4294967295, which is above the 32-bit signed maximum, so reading clamps it
// to 2147483647. Narrower members are cut to their width instead and so get their sign back.
TEST(CjsonStruct, NegativeInt32ComesBackClamped)
{
    record_t in = sample();
    in.i32 = -1;
    Text text(cjson_object2string(record_key, &in));
    record_t out = zeroed();
    cjson_string2object(record_key, text.get(), &out);
    EXPECT_EQ(out.i32, 2147483647);
}

// The writer must stop at the member's size, as all eight bytes are text and the next member
// follows directly. Reading is stricter: it needs room for the terminator, so the same eight
// characters would be refused.
TEST(CjsonStruct, FullTextMemberIsWrittenUpToItsEdge)
{
    record_t in = sample();
    memcpy(in.text, "12345678", 8); // no terminating zero inside the member
    Text text(cjson_object2string(record_key, &in));
    Json root(cJSON_Parse(text.get()));
    EXPECT_STREQ(cJSON_GetObjectItem(root.get(), "text")->valuestring, "12345678");
}

struct FromJsonCase {
    const char *name;
    const char *json;
    // Applied to the expected record before the comparison; an empty function means that the text
    // must change nothing.
    std::function<void(record_t &)> change; // what the text must change in sample()
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const FromJsonCase &c, std::ostream *os) { *os << c.name; }

class CjsonStructFromJson : public ::testing::TestWithParam<FromJsonCase> {};

// Both records start from sample(), so members absent from the text must keep their old values and
// not be cleared. The call returns the given pointer even when the text was unusable.
TEST_P(CjsonStructFromJson, ChangesExactlyWhatTheTextSays)
{
    const FromJsonCase &c = GetParam();
    record_t expected = sample();
    c.change(expected);
    record_t actual = sample();
    EXPECT_EQ(cjson_string2object(record_key, c.json, &actual), &actual);
    EXPECT_EQ(memcmp(&expected, &actual, sizeof(actual)), 0) << c.json;
    // Member-wise checks name what broke when the bytes differ.
    EXPECT_EQ(actual.i8, expected.i8);
    EXPECT_EQ(actual.i16, expected.i16);
    EXPECT_EQ(actual.i32, expected.i32);
    EXPECT_STREQ(actual.text, expected.text);
    EXPECT_STREQ(actual.inner.label, expected.inner.label);
    EXPECT_EQ(actual.objs[1].id, expected.objs[1].id);
}

// Narrow integers keep their low bits: 300 - 256 = 44 and 70000 - 65536 = 4464. A 32-bit member
// clamps instead, so 1e12 becomes 2147483647. Text that does not fit is left out whole, not
// shortened, and a value of the wrong kind leaves its member alone while its neighbours are still
// read.
const FromJsonCase from_json_cases[] = {
    {"unknown_key_ignored", R"({"nobody":5})", [](record_t &) {}},
    {"integers_truncate", R"({"i8":300,"i16":70000,"i32":-3})",
     [](record_t &r) { r.i8 = 44, r.i16 = 4464, r.i32 = -3; }},
    {"large_int32_clamps", R"({"i32":1e12})", [](record_t &r) { r.i32 = 2147483647; }},
    {"float_and_double", R"({"f":0.1,"d":-0.1})", [](record_t &r) { r.f = 0.1f, r.d = -0.1; }},
    {"float_overflow_is_infinite", R"({"f":1e300})", [](record_t &r) { r.f = HUGE_VALF; }},
    {"text_that_fits", R"({"text":"1234567"})", [](record_t &r) { strcpy(r.text, "1234567"); }},
    {"text_too_long_unchanged", R"({"text":"12345678"})", [](record_t &) {}},
    {"nested_text_too_long_unchanged", R"({"inner":{"label":"toolong","id":9}})",
     [](record_t &r) { r.inner.id = 9; }},
    {"number_for_text_unchanged", R"({"text":5})", [](record_t &) {}},
    {"text_for_number_unchanged", R"({"i32":"5","f":"1","d":null})", [](record_t &) {}},
    {"bool_for_number_unchanged", R"({"i8":true})", [](record_t &) {}},
    {"array_for_object_unchanged", R"({"inner":[1,2]})", [](record_t &) {}},
    {"object_for_array_unchanged", R"({"a32":{"0":1},"objs":{"id":1}})", [](record_t &) {}},
    {"nested_partial_object", R"({"inner":{"id":-9}})", [](record_t &r) { r.inner.id = -9; }},
    {"longer_array_fills_capacity", R"({"a8":[9,8,7,6,5],"objs":[{"id":1},{"id":2},{"id":3}]})",
     [](record_t &r) {
         // Five numbers meet three elements and three objects meet two: the surplus is ignored, so
         // nothing is written past the arrays.
         r.a8[0] = 9, r.a8[1] = 8, r.a8[2] = 7;
         r.objs[0].id = 1, r.objs[1].id = 2;
     }},
    {"shorter_array_leaves_rest", R"({"a32":[5],"objs":[{"label":"x"}],"ad":[2.0]})",
     [](record_t &r) {
         // Elements beyond the end of the JSON array keep their old values, as does the id of the
         // one object given here.
         r.a32[0] = 5;
         strcpy(r.objs[0].label, "x");
         r.ad[0] = 2.0;
     }},
    {"wrong_kind_element_skipped", R"({"a16":["no",7],"objs":[5,{"id":4}],"af":[null,3.5]})",
     [](record_t &r) {
         // A skipped element still uses up its index, so 7 lands in a16[1] and a16[0] stays 65535.
         r.a16[1] = 7;
         r.objs[1].id = 4;
         r.af[1] = 3.5f;
     }},
    {"not_json_unchanged", R"({"i8":1,)", [](record_t &) {}},
    {"array_root_unchanged", R"([{"i8":1}])", [](record_t &) {}},
    {"empty_text_unchanged", "", [](record_t &) {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CjsonStructFromJson, ::testing::ValuesIn(from_json_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Exact equality is meant: 0.1 is parsed as a double and must round to the same float as the
// literal.
TEST(CjsonStruct, FloatFromPointOneIsNearestFloat)
{
    record_t r = zeroed();
    cjson_string2object(record_key, R"({"f":0.1})", &r);
    EXPECT_EQ(r.f, 0.1f);
}

// With no target, the size comes from the rows, which carry the size of their structure. The new
// record starts zeroed, padding included, or the byte comparison would fail. The caller must
// free() it.
TEST(CjsonStruct, NullStructureIsAllocatedFromTheTable)
{
    std::unique_ptr<void, test_support::free_deleter_t> made(cjson_string2object(record_key, R"({"i16":12,"text":"hi"})", nullptr));
    ASSERT_TRUE(made);
    record_t expected = zeroed();
    expected.i16 = 12;
    strcpy(expected.text, "hi");
    EXPECT_EQ(memcmp(made.get(), &expected, sizeof(expected)), 0);
}

// The unchecked form returns the record either way, so this one is needed to tell a refused text
// from an accepted one. Valid JSON that is not an object, such as 42, is refused like broken text
// or a null pointer, and i8 keeps the 3 read before.
TEST(CjsonStruct, CheckedTellsWhetherTheTextWasAnObject)
{
    record_t r = sample();
    EXPECT_EQ(cjson_string2object_checked(record_key, R"({"i8":3})", &r), 0);
    EXPECT_EQ(r.i8, 3);
    EXPECT_EQ(cjson_string2object_checked(record_key, "not json", &r), -1);
    EXPECT_EQ(cjson_string2object_checked(record_key, "42", &r), -1);
    EXPECT_EQ(cjson_string2object_checked(record_key, nullptr, &r), -1);
    EXPECT_EQ(r.i8, 3);
}

struct odd_t {
    int32_t plain;
    char texts[2][4];
    int32_t nested[2][2];
    inner_t objs[2];
    int32_t unknown;
};

// One supported row stands among arrays of text, arrays of arrays, objects without a sub-table,
// two types the mapping does not know and a row starting at sizeof(odd_t), the first byte after
// the record. Writing must yield just "plain", and a bad row must not end the conversion or make
// it fail.
TEST(CjsonStruct, UnsupportedRowsAreLeftOutBothWays)
{
    const cjson_key_info_t odd_key[] = {
        CJSON_KEY_SCALAR(odd_t, plain, KEY_TYPE_INT32),
        {sizeof(odd_t), KEY_TYPE_ARRAY, "texts", offsetof(odd_t, texts), sizeof(odd_t::texts), NULL, 2, KEY_TYPE_STRING},
        {sizeof(odd_t), KEY_TYPE_ARRAY, "nested", offsetof(odd_t, nested), sizeof(odd_t::nested), NULL, 2, KEY_TYPE_ARRAY},
        {sizeof(odd_t), KEY_TYPE_ARRAY, "objs", offsetof(odd_t, objs), sizeof(odd_t::objs), NULL, 2, KEY_TYPE_OBJECT},
        {sizeof(odd_t), 0, "zero", offsetof(odd_t, unknown), 4, NULL, 0, 0},
        {sizeof(odd_t), 9, "nine", offsetof(odd_t, unknown), 4, NULL, 0, 0},
        // A row that points past the record must never be followed.
        {sizeof(odd_t), KEY_TYPE_INT32, "outside", sizeof(odd_t), 4, NULL, 0, 0},
        CJSON_KEY_END(odd_t),
    };
    odd_t in;
    memset(&in, 0x11, sizeof(in));

    testing::internal::CaptureStdout();
    Text text(cjson_object2string(odd_key, &in));
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(text);
    EXPECT_NE(printed.find(" 6 Not Support\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find(" 8 Not Support\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ERROR: kinfo[i].sub_key should not be NULL"), std::string::npos) << printed;
    Json root(cJSON_Parse(text.get()));
    ASSERT_TRUE(root);
    EXPECT_EQ(cJSON_GetArraySize(root.get()), 1) << text.get();
    EXPECT_TRUE(cJSON_GetObjectItem(root.get(), "plain"));

    // The text names just the unsupported rows, so all bytes of the 0x22 pattern must survive,
    // those of "plain" included.
    odd_t out;
    memset(&out, 0x22, sizeof(out));
    odd_t before = out;
    testing::internal::CaptureStdout();
    cjson_string2object(odd_key,
                        R"({"texts":["a","b"],"nested":[[1]],"objs":[{"id":1}],"zero":1,"nine":1,"outside":1})",
                        &out);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(memcmp(&out, &before, sizeof(out)), 0);
}

TEST(CjsonStruct, DirectTestRoundTripsTheSample)
{
    testing::internal::CaptureStdout();
    int32_t result = cjson_direct_test();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    // Searching again from one past the first match requires a second printed text, which appears
    // after the record was read back.
    size_t first = printed.find("out: \n{");
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_NE(printed.find("out: \n{", first + 1), std::string::npos) << printed;
    EXPECT_NE(printed.find("\"rects\""), std::string::npos) << printed;
}

} // namespace
