#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/bounded_json.h"

namespace {

constexpr std::string_view answer[] = {"choices", "[0]", "message", "content"};
constexpr std::string_view error_message[] = {"error", "message"};
constexpr std::string_view listed[] = {"data", "[*]", "id"};
constexpr std::string_view listed_methods[] = {"data", "[*]", "methods", "[*]"};
constexpr JsonPath kept[] = {answer, error_message, listed, listed_methods};

struct FilterCase {
    const char* name;
    std::string reply;
    std::string kept;  // as dumped; empty: refused
    std::size_t left_out = 0;
    bounded_json::Limits limits{};
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class BoundedParse : public testing::TestWithParam<FilterCase> {};

TEST_P(BoundedParse, KeepsOnlyTheWantedMembers) {
    const FilterCase& c = GetParam();
    const bounded_json::Parsed parsed = bounded_json::parse(c.reply, kept, c.limits);
    if (c.kept.empty()) {
        EXPECT_FALSE(parsed.ok);
        return;
    }
    ASSERT_TRUE(parsed.ok) << parsed.failure;
    EXPECT_EQ(parsed.value.dump(), c.kept);
    EXPECT_EQ(parsed.left_out, c.left_out);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BoundedParse,
    testing::Values(
        FilterCase{"answer_only",
                   R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Hi."},"logprobs":null},)"
                   R"({"message":{"content":"second"}}],"usage":{"total_tokens":9}})",
                   R"({"choices":[{"message":{"content":"Hi."}}]})"},
        FilterCase{"error_object_kept_to_its_message", R"({"error":{"message":"bad","type":"t","details":[1,2]}})",
                   R"({"error":{"message":"bad"}})"},
        // Where a container is expected, a wrong type stays visible, without its contents.
        FilterCase{"wrong_types_keep_their_type", R"({"choices":"a very long text","error":[1,2,3]})",
                   R"({"choices":"","error":[]})"},
        FilterCase{"a_container_where_the_answer_should_be", R"({"choices":[{"message":{"content":{"a":[1,2]}}}]})",
                   R"({"choices":[{"message":{"content":{}}}]})"},
        FilterCase{"scalars_at_the_end_kept_whole", R"({"choices":[{"message":{"content":42}}]})",
                   R"({"choices":[{"message":{"content":42}}]})"},
        FilterCase{"top_level_not_an_object", R"([1,2,3])", R"([])"},
        FilterCase{"every_element_of_a_list", R"({"data":[{"id":"a","x":1},{"id":"b"},{"other":"c"},"d"]})",
                   R"({"data":[{"id":"a"},{"id":"b"},{},""]})"},
        FilterCase{"lists_capped_and_counted",
                   R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"}]})",
                   R"({"data":[{"id":"a"},{"id":"b"}]})",
                   2,
                   {.max_depth = 64, .max_elements = 2}},
        // The cap counts the list's elements, not the lists inside them.
        FilterCase{"only_the_list_itself_is_capped",
                   R"({"data":[{"id":"a","methods":["x","y","z"]},{"id":"b"},{"id":"c"}]})",
                   R"({"data":[{"id":"a","methods":["x","y","z"]},{"id":"b"}]})",
                   1,
                   {.max_depth = 64, .max_elements = 2}},
        FilterCase{"at_the_depth_limit",
                   R"({"junk":[[[1]]],"error":{"message":"m"}})",
                   R"({"error":{"message":"m"}})",
                   0,
                   {.max_depth = 4}},
        FilterCase{"past_the_depth_limit_even_where_nothing_is_kept", R"({"junk":[[[[1]]]]})", "", 0, {.max_depth = 4}},
        FilterCase{"not_json", "<html>", ""}, FilterCase{"cut_short", R"({"choices":[{"mess)", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedParse, SaysWhyItRefused) {
    EXPECT_EQ(bounded_json::parse(std::string(100000, '['), kept).failure, "reply nested deeper than 64 levels");
    EXPECT_EQ(bounded_json::parse("{\"a\":", kept).failure, "reply is not JSON");
}

}  // namespace
