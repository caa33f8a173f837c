#include "src/bounded_json.h"

#include <algorithm>
#include <vector>

namespace bounded_json {

namespace {

using Json = nlohmann::json;

// Builds the kept part of the document from the parser's events. nlohmann's own parser keeps
// its place with a stack on the heap, so a deep document cannot overflow ours either; the depth
// limit ends the parse early all the same.
class Filter : public nlohmann::json_sax<Json> {
public:
    Filter(std::span<const JsonPath> keep, const Limits& limits) : keep_(keep), limits_(limits) {}

    Parsed result() {
        Parsed parsed;
        parsed.left_out = left_out_;
        if (!failure_.empty()) {
            parsed.failure = failure_;
            return parsed;
        }
        parsed.ok = true;
        parsed.value = std::move(root_);
        return parsed;
    }

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override {
        const Place place = next_place();
        if (place.kind == Kind::dropped) return true;
        // A string where a container was expected is wrong in type only; its text is not needed.
        if (place.kind == Kind::along) return store(place, std::string());
        return store(place, std::move(value));
    }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override { return open(Json::value_t::object, false); }
    bool key(string_t& name) override {
        if (!frames_.empty()) frames_.back().key = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::value_t::array, true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        if (failure_.empty()) failure_ = "reply is not JSON";
        return false;
    }

private:
    enum class Kind { dropped, leaf, along };

    // Where the next value goes: nowhere, or into `container` (nullptr: it is the top value),
    // matching `paths` (indexes into keep_) at `depth` steps.
    struct Place {
        Kind kind = Kind::dropped;
        Json* container = nullptr;
        std::vector<std::size_t> paths;
    };

    struct Frame {
        Json* node = nullptr;  // nullptr: the container is read past, not kept
        bool array = false;
        std::size_t index = 0;           // elements seen so far (arrays)
        std::string key;                 // the member being read (objects)
        std::vector<std::size_t> paths;  // the wanted paths that lead through this container
    };

    Place next_place() {
        Place place;
        if (frames_.empty()) {
            for (std::size_t i = 0; i < keep_.size(); ++i) place.paths.push_back(i);
        } else {
            Frame& parent = frames_.back();
            const std::size_t step = frames_.size() - 1;
            const std::size_t index = parent.array ? parent.index++ : 0;
            if (parent.node == nullptr) return place;
            bool beyond_cap = false;
            for (const std::size_t path : parent.paths) {
                const std::string_view wanted = keep_[path][step];
                bool matches = false;
                if (parent.array && wanted == "[0]") {
                    matches = index == 0;
                } else if (parent.array && wanted == "[*]") {
                    // Only a path's first "[*]" is the list that is capped; lists inside its
                    // elements are kept whole.
                    const JsonPath& steps = keep_[path];
                    const bool the_list = std::find(steps.begin(), steps.begin() + step, "[*]") == steps.begin() + step;
                    matches = !the_list || index < limits_.max_elements;
                    beyond_cap = beyond_cap || !matches;
                } else if (!parent.array && wanted != "[0]" && wanted != "[*]") {
                    matches = wanted == parent.key;
                }
                if (matches) place.paths.push_back(path);
            }
            if (place.paths.empty()) {
                left_out_ += beyond_cap ? 1 : 0;
                return place;
            }
            place.container = parent.node;
        }
        if (place.paths.empty()) return place;
        const std::size_t depth = frames_.size();
        bool ends_here = false;
        for (const std::size_t path : place.paths) ends_here = ends_here || keep_[path].size() == depth;
        place.kind = ends_here ? Kind::leaf : Kind::along;
        return place;
    }

    Json* store(const Place& place, Json value) {
        if (place.container == nullptr) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& parent = frames_.back();
        if (parent.array) {
            place.container->push_back(std::move(value));
            return &place.container->back();
        }
        Json& member = (*place.container)[parent.key];
        member = std::move(value);
        return &member;
    }

    template <class Value>
    bool scalar(Value value) {
        const Place place = next_place();
        if (place.kind != Kind::dropped) store(place, Json(value));
        return true;
    }

    bool open(Json::value_t type, bool array) {
        Place place = next_place();
        if (frames_.size() + 1 > limits_.max_depth) {
            failure_ = "reply nested deeper than " + std::to_string(limits_.max_depth) + " levels";
            return false;
        }
        Frame frame;
        frame.array = array;
        if (place.kind != Kind::dropped) {
            frame.node = store(place, Json(type));
            // Only paths that go on lead into it.
            const std::size_t depth = frames_.size();
            for (const std::size_t path : place.paths)
                if (keep_[path].size() > depth) frame.paths.push_back(path);
            if (frame.paths.empty()) frame.node = nullptr;
        }
        frames_.push_back(std::move(frame));
        return true;
    }

    bool close() {
        if (!frames_.empty()) frames_.pop_back();
        return true;
    }

    std::span<const JsonPath> keep_;
    Limits limits_;
    Json root_;
    std::vector<Frame> frames_;
    std::string failure_;
    std::size_t left_out_ = 0;
};

}  // namespace

Parsed parse(std::string_view text, std::span<const JsonPath> keep, const Limits& limits) {
    Filter filter(keep, limits);
    try {
        if (!Json::sax_parse(text, &filter)) {
            Parsed parsed = filter.result();
            if (parsed.ok) parsed = {Json(), false, "reply is not JSON", parsed.left_out};
            return parsed;
        }
    } catch (const std::exception&) {
        return {Json(), false, "reply is not JSON", 0};
    }
    return filter.result();
}

}  // namespace bounded_json
