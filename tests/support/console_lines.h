#pragma once
#include <cstddef>
#include <string>

// What Mendora prints, for byte-for-byte comparisons.
inline const std::string banner = "🚀 Mendora Corrector is running (Press Ctrl+Shift+E to enable/disable)\n\n";
inline const std::string disabled_lines = "\n🚀 Mendora Correction is now DISABLED.\n\n";
inline const std::string enabled_lines = "\n🚀 Mendora Correction is now ENABLED.\n\n";

// A copy job's lines.
inline const std::string no_change = "ℹ️ No corrections were necessary.\n\n";
inline const std::string changed_meanwhile = "ℹ️ Clipboard changed during correction; left unchanged.\n";
inline const std::string skipped = "⚠️ Text has two or fewer words. Skipping processing.\n\n";
inline const std::string updated_line = "✅ Clipboard updated with corrected text:\n";

inline std::string detected(const std::string& text, std::size_t tokens) {
    return "📋 Detected copied text:\n" + text + "\n\n🧩 Token count: " + std::to_string(tokens) + "\n";
}
inline std::string updated(const std::string& answer) { return updated_line + answer + "\n\n"; }
