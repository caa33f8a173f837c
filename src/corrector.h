#pragma once
#include <memory>
#include <optional>
#include <string>

#include "src/model_handlers.h"

// What the copy job asks for a correction.
class Corrector {
public:
    // What a correction can settle before the text is known, worked out while the job waits for
    // the copying application. Only the corrector that made it knows what it holds.
    class Preparation {
    public:
        virtual ~Preparation() = default;
    };

    virtual ~Corrector() = default;

    // Never prints or throws; nullptr when there is nothing to settle ahead.
    virtual std::unique_ptr<Preparation> prepare() { return nullptr; }

    // The press has copied something, though its text is not read yet: the moment to open the
    // way to the server, so that the request finds it ready. Returns at once; never prints or
    // throws. `prepared` as for correct().
    virtual void connect_ahead(const Preparation* /*prepared*/) {}

    // The correction, or the text unchanged when there is none (the reason is already printed).
    // Setting *cancel calls it off. `prepared` is this corrector's own preparation, or nullptr.
    // Throws ConfigError when the settings cannot be read.
    virtual Correction correct(const std::string& text, const std::atomic<bool>* cancel = nullptr,
                               const Preparation* prepared = nullptr) = 0;
};

// The provider the settings name, read afresh at every call. Ahead of the text it checks where
// the text would go, so that the check costs the copy nothing once the text is in.
class ProviderCorrector final : public Corrector {
public:
    explicit ProviderCorrector(const Endpoints& endpoints = real_endpoints()) : endpoints_(endpoints) {}

    std::unique_ptr<Preparation> prepare() override {
        auto ahead = std::make_unique<Ahead>();
        ahead->check = check_server_ahead(endpoints_);
        return ahead;
    }

    void connect_ahead(const Preparation* prepared) override {
        const auto* ahead = dynamic_cast<const Ahead*>(prepared);
        if (ahead && ahead->check) connect_to_server_ahead(*ahead->check, endpoints_);
    }

    Correction correct(const std::string& text, const std::atomic<bool>* cancel = nullptr,
                       const Preparation* prepared = nullptr) override {
        const auto* ahead = dynamic_cast<const Ahead*>(prepared);
        return correct_text(text, endpoints_, cancel, ahead && ahead->check ? &*ahead->check : nullptr);
    }

private:
    struct Ahead final : Preparation {
        std::optional<ServerCheck> check;
    };
    const Endpoints& endpoints_;
};
