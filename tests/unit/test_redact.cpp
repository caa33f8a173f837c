#include <gtest/gtest.h>

#include <string>

#include "src/redact.h"

namespace {

TEST(Redact, EveryEchoOfTheKeyBecomesTheMarker) {
    const std::string openai = "sk-proj-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
    const std::string odd = "AIza~~~\?\?\?>>>Sy~~~1234";  // base64 of it holds '+' and '/'
    struct Case {
        const char* what;
        std::string key;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"whole key", openai, "Incorrect API key provided: " + openai + ".", "Incorrect API key provided: [API key]."},
        {"two echoes", openai, openai + " and " + openai, "[API key] and [API key]"},
        {"masked middle", openai, "Incorrect API key provided: sk-proj-****************************6789.",
         "Incorrect API key provided: [API key]****************************6789."},
        {"cut-off end", openai, "key ...Yz0123456789 expired", "key ...[API key] expired"},
        {"8 characters from the middle", openai, "near EfGhIjKl here", "near [API key] here"},
        {"7 characters stay", openai, "near EfGhIjK here", "near EfGhIjK here"},
        {"upper-cased key", openai, "KEY SK-PROJ-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 REJECTED",
         "KEY [API key] REJECTED"},
        {"lower-cased part", openai, "near efghijklmnop here", "near [API key] here"},
        {"hex of the whole key", openai,
         "key=736b2d70726f6a2d4162436445664768496a4b6c4d6e4f705172537455765778597a30313233343536373839;",
         "key=[API key];"},
        {"hex of a part, upper case", openai, "bytes 45664768496A4B6C4D6E end", "bytes [API key] end"},
        {"15 hex digits stay", openai, "bytes 45664768496A4B6 end", "bytes 45664768496A4B6 end"},
        {"percent-encoded, upper and lower case", odd,
         "GET /v1?key=AIza%7E%7e%7E%3F%3f%3F%3E%3E%3ESy%7E%7E%7E1234&alt=json", "GET /v1?key=[API key]&alt=json"},
        {"percent-encoded part", odd, "bad key %3F%3F%3E%3E%3ESy%7E here", "bad key [API key] here"},
        {"partly encoded", odd, "key=AIza~~~%3F%3F%3F>>>Sy~~~1234", "key=[API key]"},
        {"base64 of the whole key", openai,
         "Basic c2stcHJvai1BYkNkRWZHaElqS2xNbk9wUXJTdFV2V3hZejAxMjM0NTY3ODk= rejected", "Basic [API key] rejected"},
        {"base64 standard alphabet", odd, "token QUl6YX5+fj8/Pz4+PlN5fn5+MTIzNA==;", "token [API key];"},
        {"base64 URL-safe alphabet", odd, "token QUl6YX5-fj8_Pz4-PlN5fn5-MTIzNA==;", "token [API key];"},
        {"base64 of a header holding the key", openai,
         "echo: QmVhcmVyIHNrLXByb2otQWJDZEVmR2hJaktsTW5PcFFyU3RVdld4WXowMTIzNDU2Nzg5", "echo: QmVhcmVyI[API key]"},
        {"short key only whole", "abc123", "key abc123 rejected, abc12 ok", "key [API key] rejected, abc12 ok"},
        {"unrelated text", openai, "HTTP 401: invalid_api_key (sk-other-9999)",
         "HTTP 401: invalid_api_key (sk-other-9999)"},
        {"no key", "", "text with nothing to hide", "text with nothing to hide"},
        {"multilingual text kept", openai, "Clé refusée : " + openai + " — 鍵が無効です",
         "Clé refusée : [API key] — 鍵が無効です"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secret(c.text, c.key), c.expected) << c.what;
}

TEST(Redact, LongTextsAndKeysStayCheap) {
    // A large provider message and a long key: a quadratic search would take noticeably long;
    // this only checks the result, so it stays meaningful on a slow machine.
    std::string key;
    for (int i = 0; i < 400; ++i) key += static_cast<char>('A' + (i * 7) % 26) + std::to_string(i % 10);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "lorem ipsum ";
    text += key.substr(300, 12);
    EXPECT_EQ(redact_secret(text, key).substr(text.size() - 12), "[API key]");
}

}  // namespace
