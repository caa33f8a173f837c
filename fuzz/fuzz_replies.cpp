// Any bytes as a provider's reply body, with any status: each client either finds an answer
// or prints its error line and keeps the text; never a crash, a hang or a leaked key.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/model_handlers.h"

namespace {

const std::string text = "Ths text has sum erors.";
const std::string key = "sk-fuzz-secret-key-0123456789";

// Error lines go to stdout; keep the fuzzer's own output readable.
const bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quiet;
    if (size < 2) return 0;
    const long status = 100 + (data[0] % 5) * 100 + data[1] % 30;
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    for (auto provider : {ProviderKind::ollama, ProviderKind::chatgpt, ProviderKind::gemini}) {
        const std::string answer = answer_from_reply(provider, status, body, text, key);
        if (answer.empty()) std::abort();  // an empty answer must never replace the text
        if (answer != text && answer.find(key) != std::string::npos && body.find(key) == std::string::npos)
            std::abort();
    }
    return 0;
}
