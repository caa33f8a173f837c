// The whole road of a copy: a real Ctrl+C through XTEST into an application that copies its
// selection, the real binary, a stub Ollama on its real port, and the clipboard read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/model_handlers.h"
#include "support/desktop.h"
#include "support/poll.h"
#include "support/stub_server.h"
#include "support/x_session.h"

namespace {

using nlohmann::ordered_json;

void expect_ollama_request(const RecordedRequest& request, const std::string& text) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/generate");
    EXPECT_FALSE(request.has_query);
    EXPECT_FALSE(request.header("Authorization").has_value());
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
    const ordered_json expected = {
        {"model", "llama3.2"}, {"prompt", std::string(correction_prompt) + text}, {"stream", false}};
    EXPECT_EQ(ordered_json::parse(request.body).dump(), expected.dump());  // members in order
}

struct Case {
    const char* name;
    std::string copied;
    std::function<StubReply(const RecordedRequest&)> server;  // null: the stub answers nothing
    std::string console;                                      // printed after Ctrl+C, byte for byte
    std::string clipboard;                                    // after the job, and a while later
};

TEST(CopyJob, TableOfCopies) {
    const std::string sentence = "Ths sentense has sum erors.";
    const std::string fixed = "This sentence has some errors.";
    const std::vector<Case> cases = {
        {"corrected", sentence, [&](auto&) { return ollama_answer("  " + fixed + "\n"); },
         detected(sentence, 5) + updated(fixed), fixed},
        {"two_words", "Hello world", nullptr, detected("Hello world", 2) + skipped, "Hello world"},
        {"dashes_only", "-- --- -", nullptr, detected("-- --- -", 0) + skipped, "-- --- -"},
        {"same_answer", fixed, [&](auto&) { return ollama_answer(fixed); }, detected(fixed, 5) + no_change, fixed},
        {"line_break_kept", fixed + "\n", [&](auto&) { return ollama_answer(fixed); },
         detected(fixed + "\n", 5) + no_change, fixed + "\n"},
        {"model_not_found", sentence,
         [](auto&) {
             return StubReply{404, R"({"error":"model \"llama3.2\" not found, try pulling it first"})"};
         },
         detected(sentence, 5) +
             "⚠️ Ollama error: HTTP 404: model \"llama3.2\" not found, try pulling it first — pick an available "
             "model in the settings\n" +
             no_change,
         sentence},
        {"empty_answer", sentence, [](auto&) { return ollama_answer(" \n "); },
         detected(sentence, 5) + "⚠️ Ollama error: empty answer\n" + no_change, sentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The one copy test on Mendora's own default address, with no settings file at start.
        StubServer ollama(StubServer::Scheme::http, default_ollama_port);
        if (c.server) ollama.handle(c.server);
        Desktop desktop(Desktop::Ollama::default_address);
        ASSERT_TRUE(desktop.started) << desktop.mendora().err();
        EXPECT_EQ(desktop.select_and_copy_until(c.copied, c.console), c.console);
        EXPECT_EQ(desktop.clipboard(), c.clipboard);
        std::this_thread::sleep_for(1500ms);  // the job's thread is long gone by now
        EXPECT_EQ(desktop.clipboard(), c.clipboard);
        const auto requests = ollama.requests();
        ASSERT_EQ(requests.size(), c.server ? 1u : 0u);
        if (c.server) expect_ollama_request(requests[0], c.copied);
        // The first copy that asks for a correction creates the default settings file,
        // readable by the user alone; a skipped copy reads no settings.
        const auto settings = desktop.settings();
        EXPECT_EQ(file_text(settings), c.server ? default_file_text : "");
        if (c.server) {
            struct stat info {};
            ASSERT_EQ(::stat(settings.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(desktop.mendora().err(), "");
    }
}

TEST(CopyJob, NothingToCorrect) {
    StubServer ollama(StubServer::Scheme::http, ollama_port());
    ollama.handle([](auto&) { return ollama_answer("Corrected text here."); });
    Desktop desktop;
    ASSERT_TRUE(desktop.started) << desktop.mendora().err();

    // White space only ends the job silently.
    std::size_t mark = desktop.mendora().out_size();
    desktop.select_and_copy(" \n\t \n");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(desktop.mendora().out_since(mark), "");

    // While disabled, Ctrl+C starts nothing.
    desktop.session.select_text("Some text to correct.");
    mark = desktop.mendora().out_size();
    desktop.session.send_keys({"ctrl+shift+e"});
    ASSERT_TRUE(desktop.mendora().wait_for_out("DISABLED", mark));
    mark = desktop.mendora().out_size();
    desktop.session.send_keys({"ctrl+c"});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(desktop.mendora().out_since(mark), "");
    EXPECT_TRUE(ollama.requests().empty());
    EXPECT_EQ(desktop.clipboard(), "Some text to correct.");
}

TEST(CopyJob, UnreachableServerKeepsTheText) {
    Desktop desktop;
    ASSERT_TRUE(desktop.started) << desktop.mendora().err();
    const std::string text = "Please keep this text as it is.";
    const std::string out = desktop.select_and_copy_until(text, no_change);
    EXPECT_EQ(out.rfind(detected(text, 7) + "⚠️ Ollama error: ", 0), 0u) << out;
    EXPECT_NE(out.find("connection refused"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - no_change.size()), no_change);
    EXPECT_EQ(desktop.clipboard(), text);
}

TEST(CopyJob, NewerCopyIsNeverOverwritten) {
    // Two quick copies: the newer one calls the older request off (its answer could never land),
    // and only the newer correction reaches the clipboard.
    StubServer ollama(StubServer::Scheme::http, ollama_port());
    // The first answer is held until the second request has arrived, however slow the machine,
    // so it could only land on the newer copy.
    std::atomic<bool> second_asked = false;
    ollama.handle([&](const RecordedRequest& request) {
        const bool first = request.body.find("first") != std::string::npos;
        if (!first) second_asked = true;
        if (first) wait_until([&] { return second_asked.load(); }, 30s);
        return ollama_answer(first ? "Corrected first text here." : "Corrected second text here.", 300ms);
    });
    Desktop desktop;
    ASSERT_TRUE(desktop.started) << desktop.mendora().err();
    ChildProcess& mendora = desktop.mendora();

    desktop.select_and_copy("The first text here.");
    ASSERT_TRUE(mendora.wait_for_out("🧩 Token count: 4"));
    desktop.select_and_copy("The second text here.");
    ASSERT_TRUE(mendora.wait_for_out(updated("Corrected second text here.")));
    std::this_thread::sleep_for(1500ms);  // past the moment the first answer would have come
    EXPECT_EQ(ollama.requests().size(), 2u);
    EXPECT_EQ(desktop.clipboard(), "Corrected second text here.");
    EXPECT_EQ(mendora.out().find("Corrected first"), std::string::npos);

    // A copy made without Ctrl+C (a menu, say) while the model thinks is kept too.
    std::atomic<bool> copied_elsewhere = false;
    ollama.handle([&](auto&) {
        wait_until([&] { return copied_elsewhere.load(); }, 30s);
        return ollama_answer("Corrected third text here.", 300ms);
    });
    const std::size_t mark = mendora.out_size();
    desktop.select_and_copy("The third text here.");
    ASSERT_TRUE(mendora.wait_for_out("🧩 Token count: 4", mark));
    desktop.copy_elsewhere("Something copied from a menu.");
    copied_elsewhere = true;
    ASSERT_TRUE(mendora.wait_for_out(changed_meanwhile, mark));
    EXPECT_EQ(desktop.clipboard(), "Something copied from a menu.");
}

TEST(CopyJob, LargeTextIsReadWholeButNotSent) {
    // About 1 MB, far beyond one X request: read through an INCR transfer, then refused as too
    // long to send, and the copy stays on the clipboard as it was.
    std::string text;
    while (text.size() < (1 << 20)) text += "Ths line has sum erors in it. ";
    StubServer ollama(StubServer::Scheme::http, ollama_port());
    Desktop desktop;
    ASSERT_TRUE(desktop.started) << desktop.mendora().err();
    const std::string line = "⚠️ Text too long to correct (" + std::to_string((text.size() + 1023) / 1024) +
                             " KiB, limit 32 KiB). Skipped.\n";
    EXPECT_EQ(desktop.select_and_copy_until(text, line, 30s), line);
    EXPECT_TRUE(ollama.requests().empty());
    EXPECT_TRUE(same_bytes(desktop.clipboard(), text));
}

TEST(CopyJob, DamagedSettingsEndTheJobAndStayUntouched) {
    StubServer ollama(StubServer::Scheme::http, ollama_port());
    Desktop desktop;
    ASSERT_TRUE(desktop.started) << desktop.mendora().err();
    const auto settings = desktop.settings();
    const std::string damaged = "{\"model\": \"ollama\", \"ollama_model\": ";
    std::ofstream(settings, std::ios::binary) << damaged;
    const std::string text = "Ths text stays as it is.";
    const std::size_t mark = desktop.mendora().out_size();
    desktop.select_and_copy(text);
    ASSERT_TRUE(desktop.mendora().wait_for_out("🧩 Token count: 6", mark));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(desktop.mendora().out_since(mark), detected(text, 6));
    const std::string err = desktop.mendora().err();
    EXPECT_NE(err.find("Cannot read settings file " + settings.string() + ": not valid JSON"), std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(file_text(settings), damaged);
    EXPECT_EQ(desktop.clipboard(), text);
    EXPECT_TRUE(ollama.requests().empty());
}

TEST(CopyJob, ClosingWhileAJobWaitsEndsPromptly) {
    StubServer ollama(StubServer::Scheme::http, ollama_port());
    ollama.handle([](auto&) { return ollama_answer("Never arrives in time.", 20s); });
    Desktop desktop;
    ASSERT_TRUE(desktop.started) << desktop.mendora().err();
    const unsigned long window = desktop.session.wait_for_window("Verbalune");
    ASSERT_NE(window, 0u);
    desktop.select_and_copy("A slow correction is on its way.");
    ASSERT_TRUE(desktop.mendora().wait_for_out("🧩 Token count: 7"));
    std::this_thread::sleep_for(300ms);  // the request is out and waiting
    desktop.session.close_window(window);
    EXPECT_EQ(desktop.mendora().wait_for_exit(3s), std::optional<int>(0));
}

}  // namespace
