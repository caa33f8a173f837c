#pragma once
#include <string>

#include "src/model_handlers.h"

// What the copy job asks for a correction.
class Corrector {
public:
    virtual ~Corrector() = default;
    // The correction, or the text unchanged when there is none (the reason is already printed).
    // Setting *cancel calls it off. Throws ConfigError when the settings cannot be read.
    virtual Correction correct(const std::string& text, const std::atomic<bool>* cancel = nullptr) = 0;
};

// The provider the settings name, read afresh at every call.
class ProviderCorrector final : public Corrector {
public:
    explicit ProviderCorrector(const Endpoints& endpoints = real_endpoints()) : endpoints_(endpoints) {}
    Correction correct(const std::string& text, const std::atomic<bool>* cancel = nullptr) override {
        return correct_text(text, endpoints_, cancel);
    }

private:
    const Endpoints& endpoints_;
};
