// API keys kept in the system keyring: which key a correction uses, what a keyring that cannot
// answer does to a copy, and moving the keys between the file and the keyring without losing one.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/key_store.h"
#include "src/model_handlers.h"
#include "support/fakes.h"
#include "support/stub_server.h"
#include "support/temp_home.h"

namespace {

const std::string file_key = "sk-typed-into-the-file-by-hand";
const std::string ring_key = "sk-kept-in-the-keyring-0123456789";
const std::string text = "she dont like tea";

Settings parsed(const std::string& json) { return parse_settings_text(json); }

struct KeyCase {
    const char* name;
    std::string settings;
    std::optional<std::string> in_keyring;  // chatgpt_key's entry
    std::optional<std::string> keyring_failure;
    std::string request_key;  // the key the request carried; empty: nothing was sent
    std::string printed;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class CorrectionKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(CorrectionKeys, TheFileWinsTheKeyringFillsInAndAFailureIsOneLine) {
    const KeyCase& c = GetParam();
    TempHome home;
    // Standing in for the service itself, which takes no request without a key.
    StubServer chatgpt{StubServer::Scheme::https};
    chatgpt.reply({.body = openai_chat_reply("She doesn't like tea.")});
    home.write_config_text(c.settings);
    const std::string file_before = home.read_config_text();

    FakeKeyring keyring;
    if (c.in_keyring) keyring.set("chatgpt_key", *c.in_keyring);
    keyring.fail_with(c.keyring_failure);
    Endpoints endpoints;
    endpoints.chatgpt = {chatgpt.base_url() + "/v1", chatgpt.ca_bundle(), std::chrono::seconds(2),
                         std::chrono::seconds(5)};
    endpoints.keyring = &keyring;

    testing::internal::CaptureStdout();
    const Correction correction = correct_text(text, endpoints);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(printed.find(ring_key), std::string::npos);
    const auto requests = chatgpt.requests();
    if (c.request_key.empty()) {
        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(correction.text, text);
        EXPECT_EQ(correction.failure + "\n", c.printed);
        EXPECT_EQ(correction.failure_kind, FailureKind::provider);
    } else {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + c.request_key);
        EXPECT_EQ(correction.text, "She doesn't like tea.");
    }
    EXPECT_EQ(home.read_config_text(), file_before) << "the file changed";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CorrectionKeys,
    testing::Values(
        KeyCase{
            "keyring_key", R"({"model":"chatgpt","chatgpt_key":"","key_store":"keyring"})", ring_key, {}, ring_key, ""},
        KeyCase{"hand_typed_file_key_wins",
                R"({"model":"chatgpt","chatgpt_key":")" + file_key + R"(","key_store":"keyring"})",
                ring_key,
                {},
                file_key,
                ""},
        KeyCase{"file_key_wins_even_with_the_keyring_locked",
                R"({"model":"chatgpt","chatgpt_key":")" + file_key + R"(","key_store":"keyring"})", ring_key,
                "it is locked", file_key, ""},
        KeyCase{"keyring_without_the_entry",
                R"({"model":"chatgpt","key_store":"keyring"})",
                {},
                {},
                "",
                "⚠️ ChatGPT API Key or model key is missing.\n"},
        KeyCase{"locked_keyring", R"({"model":"chatgpt","chatgpt_key":"","key_store":"keyring"})", ring_key,
                "it is locked", "", "⚠️ ChatGPT error: the system keyring is not available (it is locked)\n"},
        KeyCase{"keys_in_the_file_never_ask_the_keyring", R"({"model":"chatgpt","chatgpt_key":""})", ring_key,
                "must not be asked", "", "⚠️ ChatGPT API Key or model key is missing.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyringMoves, OnStoresTheKeysAndEmptiesThemOffBringsThemBackAndAFailureChangesNothing) {
    FakeKeyring keyring;
    Settings document =
        parsed(R"({"model":"gemini","chatgpt_key":"sk-one","gemini_key":"AIza-two","gemini_model":"gemini-pro"})");

    // A failing keyring leaves the document as it was: nothing is lost.
    keyring.fail_with("the keyring refused");
    Settings attempt = document;
    EXPECT_THROW(move_keys_to_keyring(attempt, keyring), KeyringError);
    EXPECT_EQ(attempt, document);

    keyring.fail_with(std::nullopt);
    move_keys_to_keyring(document, keyring);
    EXPECT_EQ(
        document.dump(),
        R"({"model":"gemini","chatgpt_key":"","gemini_key":"","gemini_model":"gemini-pro","key_store":"keyring"})");
    EXPECT_EQ(keyring.entries(),
              (std::map<std::string, std::string>{{"chatgpt_key", "sk-one"}, {"gemini_key", "AIza-two"}}));

    // Saving again with empty keys keeps the entries; only a key the user emptied goes.
    move_keys_to_keyring(document, keyring);
    EXPECT_EQ(keyring.entries().size(), 2u);
    move_keys_to_keyring(document, keyring, {"gemini_key"});
    EXPECT_EQ(keyring.entries(), (std::map<std::string, std::string>{{"chatgpt_key", "sk-one"}}));
    keyring.set("gemini_key", "AIza-two");

    // Off: a key typed into the file meanwhile wins over the keyring's.
    document["chatgpt_key"] = "sk-typed";
    keyring.fail_with("it is locked");
    attempt = document;
    EXPECT_THROW(move_keys_to_file(attempt, keyring), KeyringError);
    EXPECT_EQ(attempt, document);
    keyring.fail_with(std::nullopt);
    const std::vector<std::string> stored = move_keys_to_file(document, keyring);
    EXPECT_EQ(stored, (std::vector<std::string>{"chatgpt_key", "gemini_key"}));
    EXPECT_EQ(document.dump(),
              R"({"model":"gemini","chatgpt_key":"sk-typed","gemini_key":"AIza-two","gemini_model":"gemini-pro"})");
}

}  // namespace
