#pragma once
#include <string>
#include <string_view>

// Replaces every echo of an API key in a text meant for the console or an error message with
// "[API key]": the key itself, any run of 8 or more consecutive characters of it (a cut-off or
// partly masked echo), in any ASCII case, the same percent-encoded (any characters encoded,
// either hex case), the key's bytes written as hex (16 or more digits of it, either case), and
// the key's base64 form, standard or URL-safe, at any alignment, so that base64 of a header such
// as "Bearer <key>" is caught too. A key shorter than 8 characters is only replaced whole.
// Contiguous echoes become one marker. Runs in time linear in the text and key lengths.
std::string redact_secret(std::string text, std::string_view key);
