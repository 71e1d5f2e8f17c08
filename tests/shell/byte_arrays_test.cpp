/*
 * Tests split_byte_arrays, which pulls long JSON arrays of byte values out of a text into separate
 * blobs and leaves a skeleton that marks where each blob stood. The first test puts the blobs back
 * with restored and checks that the result equals a plain parse of the original text. The second
 * lists texts that must come back unsplit with no blobs.
 */
#include "shell/byte_arrays.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmorind::shell {
namespace {

// Builds a JSON array of n numbers counting up from start and wrapping at 256, e.g. numbers(3,
// 254) gives "[254,255,0]".
std::string numbers(std::size_t n, unsigned start = 0) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += std::to_string((start + i) % 256);
    }
    return out + "]";
}

// Puts the blobs back where their placeholders stand, as the bridge script does.
nlohmann::json restored(const SplitAnswer& split) {
    // A placeholder is an object whose only key is a single NUL character and whose value is the
    // blob's index; when such an object closes, the callback swaps it for the blob as an array of
    // ints.
    return nlohmann::json::parse(split.skeleton, [&](int, nlohmann::json::parse_event_t event, nlohmann::json& v) {
        if (event == nlohmann::json::parse_event_t::object_end && v.is_object() && v.size() == 1 &&
            v.contains(std::string(1, '\0'))) {
            const auto& blob = split.blobs.at(v.begin()->get<std::size_t>());
            v = nlohmann::json(std::vector<int>(blob.begin(), blob.end()));
        }
        return true;
    });
}

TEST(SplitByteArrays, LongByteArraysComeApartAndGoBackWhole) {
    // The second array starts at 200 and wraps past 255, and it is seven numbers longer, so the
    // blobs differ in both content and length.
    const std::string big = numbers(kMinByteArray), other = numbers(kMinByteArray + 7, 200);
    const std::string text = R"({"subject":"[1,2,3] \"[4]\"","to":["a@b"],"attachments":[{"data":)" + big +
                             R"(},{"data":)" + other + R"(},{"data":[1,2,3]}],"n":[300,1,2]})";
    SplitAnswer split;
    ASSERT_TRUE(split_byte_arrays(text, split));
    ASSERT_EQ(split.blobs.size(), 2u);
    EXPECT_EQ(split.blobs[0].size(), kMinByteArray);
    EXPECT_EQ(split.blobs[1].front(), 200);
    EXPECT_EQ(split.skeleton.find(big), std::string::npos);
    EXPECT_EQ(restored(split), nlohmann::json::parse(text));
}

TEST(SplitByteArrays, WhatIsNotALongByteArrayStaysInTheText) {
    const std::string big = numbers(kMinByteArray);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"too short", R"({"data":)" + numbers(kMinByteArray - 1) + R"(,"pad":")" + std::string(9000, 'x') + "\"}"},
        {"inside a string", "{\"s\":\"" + big + "\"}"},
        {"a number above 255", R"({"data":)" + big.substr(0, big.size() - 1) + ",256]}"},
        {"a leading zero", R"({"data":)" + big.substr(0, big.size() - 1) + ",07]}"},
        {"a fraction", R"({"data":)" + big.substr(0, big.size() - 1) + ",1.5]}"},
        {"a negative number", R"({"data":)" + big.substr(0, big.size() - 1) + ",-1]}"},
        {"white space", R"({"data":)" + big.substr(0, big.size() - 1) + ", 1]}"},
        {"a NUL escape anywhere", R"({"k":"\u0000","data":)" + big + "}"},
    };
    for (const Case& c : cases) {
        SplitAnswer split;
        // A refused split must also leave blobs empty, not partly filled.
        EXPECT_FALSE(split_byte_arrays(c.text, split)) << c.name;
        EXPECT_TRUE(split.blobs.empty()) << c.name;
    }
}

}  // namespace
}  // namespace velmorind::shell
