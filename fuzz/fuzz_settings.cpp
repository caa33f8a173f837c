// Any bytes as a settings file: either a JSON object or a ConfigError, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const Settings document = parse_settings_text(text);
        if (!document.is_object()) std::abort();
        // Whatever was read can be written back.
        document.dump(4, ' ', true);
    } catch (const ConfigError&) {}
    return 0;
}
