#pragma once
#include <string>

#include "src/model_handlers.h"

// What the copy job asks for a correction.
class Corrector {
public:
    virtual ~Corrector() = default;
    // The correction, or the text unchanged when there is none (the reason is already printed).
    // Throws ConfigError when the settings cannot be read.
    virtual std::string correct(const std::string& text) = 0;
};

// The provider the settings name, read afresh at every call.
class ProviderCorrector final : public Corrector {
public:
    explicit ProviderCorrector(const Endpoints& endpoints = real_endpoints()) : endpoints_(endpoints) {}
    std::string correct(const std::string& text) override { return get_corrected_text(text, endpoints_); }

private:
    const Endpoints& endpoints_;
};
