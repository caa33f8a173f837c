#pragma once
#include <string>

// The settings file Mendora writes when there is none, byte for byte: four-space indent, no
// newline at the end.
inline const std::string default_file_text = R"({
    "model": "ollama",
    "ollama_model": "llama3.2",
    "chatgpt_key": "",
    "chatgpt_model": "gpt-3.5-turbo",
    "gemini_key": "",
    "gemini_model": "gemini-pro"
})";
