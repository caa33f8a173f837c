#include "src/word_diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "src/text.h"

namespace word_diff {
namespace {

enum class Kind { space, other, alone };

Kind kind_of(UChar32 c) {
    if (c < 0) return Kind::other;  // ill-formed bytes travel with their neighbours
    if (is_white_space(static_cast<char32_t>(c))) return Kind::space;
    if (c < 0x2E80) return Kind::other;
    if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) return Kind::alone;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    return U_SUCCESS(status) && (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) ? Kind::alone : Kind::other;
}

bool is_space_token(const std::string& token) {
    // Tokens never mix white space with anything else, so the first code point decides.
    std::size_t i = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(token.data()), i, static_cast<int64_t>(token.size()), c);
    return c >= 0 && is_white_space(static_cast<char32_t>(c));
}

bool has_line_break(const std::string& token) { return token.find_first_of("\n\r\v\f") != std::string::npos; }

void escape_into(std::string& html, std::string_view text, bool keep_breaks) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            html += "&amp;";
            break;
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        case '"':
            html += "&quot;";
            break;
        case '\r':
            if (i + 1 < text.size() && text[i + 1] == '\n') break;  // CRLF is one break
            [[fallthrough]];
        case '\n':
        case '\v':
        case '\f':
            html += keep_breaks ? "<br>" : " ";
            break;
        default:
            html += c;
        }
    }
}

// Writes tokens [begin, end) with their colours. Between a removed stretch and the added one
// that replaces it a space is shown, so "has" -> "have" reads as two words, not "hashave".
// Stops once `budget` bytes of text are written (the token that crosses it still whole) and
// tells whether it got to the end.
bool render(std::string& html, const std::vector<Token>& tokens, std::size_t begin, std::size_t end, bool keep_breaks,
            std::size_t& budget) {
    Change open = Change::same;
    bool after_removed_text = false;
    bool whole = true;
    for (std::size_t i = begin; i < end; ++i) {
        const Token& token = tokens[i];
        if (budget == 0) {
            whole = false;
            break;
        }
        budget -= std::min(budget, token.text.size());
        const bool space = is_space_token(token.text);
        if (token.change != open) {
            if (open != Change::same) html += "</span>";
            if (token.change == Change::added && after_removed_text && !space) html += ' ';
            if (token.change == Change::removed)
                html += space ? "<span style=\"color:#d32f2f;text-decoration:line-through;background:#fde4e4\">"
                              : "<span style=\"color:#d32f2f;text-decoration:line-through\">";
            else if (token.change == Change::added)
                html += space ? "<span style=\"color:#2e7d32;background:#e2f4e3\">" : "<span style=\"color:#2e7d32\">";
            open = token.change;
        }
        std::string text = token.text;
        if (!keep_breaks && space && has_line_break(text)) text = " ";
        escape_into(html, text, keep_breaks);
        after_removed_text = token.change == Change::removed && !space;
    }
    if (open != Change::same) html += "</span>";
    return whole;
}

std::string wrap(std::string body) {
    // pre-wrap keeps runs of spaces the user typed; the text still wraps at the width.
    return "<div style=\"white-space:pre-wrap\">" + body + "</div>";
}

// The kept stretches as [begin, end) pairs, trimmed of white space at their ends.
std::vector<std::pair<std::size_t, std::size_t>> regions(const std::vector<Token>& tokens, std::size_t context) {
    std::vector<bool> keep(tokens.size(), false);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].change == Change::same) continue;
        keep[i] = true;
        std::size_t words = 0;
        for (std::size_t j = i; j-- > 0 && tokens[j].change == Change::same;) {
            if (!is_space_token(tokens[j].text) && ++words > context) break;
            keep[j] = true;
        }
        words = 0;
        for (std::size_t j = i + 1; j < tokens.size() && tokens[j].change == Change::same; ++j) {
            if (!is_space_token(tokens[j].text) && ++words > context) break;
            keep[j] = true;
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t i = 0; i < tokens.size();) {
        if (!keep[i]) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < tokens.size() && keep[end]) ++end;
        std::size_t begin = i;
        i = end;
        auto trimmable = [&](std::size_t k) {
            return tokens[k].change == Change::same && is_space_token(tokens[k].text);
        };
        while (begin < end && trimmable(begin)) ++begin;
        while (end > begin && trimmable(end - 1)) --end;
        if (begin < end) found.emplace_back(begin, end);
    }
    return found;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    std::size_t start = 0;
    Kind current = Kind::other;
    for (int64_t i = 0; i < length;) {
        const auto at = static_cast<std::size_t>(i);
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        const Kind kind = kind_of(c);
        if (at > start && (kind != current || kind == Kind::alone)) {
            tokens.emplace_back(text.substr(start, at - start));
            start = at;
        }
        current = kind;
    }
    if (start < text.size()) tokens.emplace_back(text.substr(start));
    return tokens;
}

namespace {

// Diagonals looked at before giving up: tens of milliseconds at most.
constexpr std::size_t max_work = 20'000'000;

// Myers, "An O(ND) difference algorithm and its variations" (1986), with the linear-space
// refinement: find the middle snake of a shortest path, then solve both halves the same way.
class Differ {
public:
    Differ(const std::vector<int>& a, const std::vector<int>& b) : a_(a), b_(b) {
        const std::size_t most = (a.size() + b.size() + 1) / 2 + 1;
        forward_.assign(2 * most + 1, 0);
        backward_.assign(2 * most + 1, 0);
        offset_ = static_cast<long>(most);
    }

    std::vector<Step> run() {
        script_.reserve(a_.size() + b_.size());
        compare(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size()));
        if (over_budget_) {
            // Two texts with next to nothing in common: the whole of one replaced by the other
            // says as much as the shortest script would, and costs nothing.
            script_.clear();
            for (std::size_t i = 0; i < a_.size(); ++i) script_.push_back({Change::removed, i});
            for (std::size_t j = 0; j < b_.size(); ++j) script_.push_back({Change::added, j});
        }
        return std::move(script_);
    }

private:
    struct Snake {
        long x, y, u, v;  // from (x, y) to (u, v): a[x, u) equals b[y, v)
    };

    void keep(long from, long to) {
        for (long i = from; i < to; ++i) script_.push_back({Change::same, static_cast<std::size_t>(i)});
    }

    // The script for a[a0, a1) against b[b0, b1), appended.
    void compare(long a0, long a1, long b0, long b1) {
        if (over_budget_) return;
        const long start = a0;
        while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
        keep(start, a0);
        long tail = 0;
        while (a1 > a0 && b1 > b0 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1, ++tail;
        if (a0 == a1) {
            for (long j = b0; j < b1; ++j) script_.push_back({Change::added, static_cast<std::size_t>(j)});
        } else if (b0 == b1) {
            for (long i = a0; i < a1; ++i) script_.push_back({Change::removed, static_cast<std::size_t>(i)});
        } else {
            const Snake middle = middle_snake(a0, a1, b0, b1);
            compare(a0, middle.x, b0, middle.y);
            keep(middle.x, middle.u);
            compare(middle.u, a1, middle.v, b1);
        }
        keep(a1, a1 + tail);
    }

    long& ahead(long k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
    long& behind(long k) { return backward_[static_cast<std::size_t>(k + offset_)]; }

    // Both ends differ and neither part is empty, so the script has at least two steps.
    Snake middle_snake(long a0, long a1, long b0, long b1) {
        const long n = a1 - a0, m = b1 - b0, delta = n - m;
        const bool odd = (delta & 1) != 0;
        ahead(1) = 0;
        behind(1) = 0;
        for (long d = 0; d <= (n + m + 1) / 2; ++d) {
            // The work grows with the product of the lengths and the differences; past the
            // budget the shortest script is not worth the wait.
            work_ += static_cast<std::size_t>(2 * d + 2);
            if (work_ > max_work) {
                over_budget_ = true;
                return {a0, b0, a0, b0};
            }
            for (long k = -d; k <= d; k += 2) {
                long x = (k == -d || (k != d && ahead(k - 1) < ahead(k + 1))) ? ahead(k + 1) : ahead(k - 1) + 1;
                long y = x - k;
                const long x0 = x, y0 = y;
                while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
                ahead(k) = x;
                if (odd && delta - k >= -(d - 1) && delta - k <= d - 1 && x + behind(delta - k) >= n)
                    return {a0 + x0, b0 + y0, a0 + x, b0 + y};
            }
            // The same from the ends backwards: x and y count what lies after the point.
            for (long k = -d; k <= d; k += 2) {
                long x = (k == -d || (k != d && behind(k - 1) < behind(k + 1))) ? behind(k + 1) : behind(k - 1) + 1;
                long y = x - k;
                const long x0 = x, y0 = y;
                while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
                behind(k) = x;
                if (!odd && delta - k >= -d && delta - k <= d && x + ahead(delta - k) >= n)
                    return {a1 - x, b1 - y, a1 - x0, b1 - y0};
            }
        }
        return {a0, b0, a0, b0};  // not reached: the paths always meet
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::vector<long> forward_, backward_;
    long offset_ = 0;
    std::vector<Step> script_;
    std::size_t work_ = 0;
    bool over_budget_ = false;
};

}  // namespace

std::vector<Step> edit_script(const std::vector<int>& a, const std::vector<int>& b) { return Differ(a, b).run(); }

std::vector<Token> diff(std::string_view original, std::string_view corrected) {
    const std::vector<std::string> before = tokenize(original);
    const std::vector<std::string> after = tokenize(corrected);

    // The diff compares numbers, one per distinct token, rather than strings.
    std::unordered_map<std::string_view, int> ids;
    auto number = [&](const std::vector<std::string>& tokens) {
        std::vector<int> numbers;
        numbers.reserve(tokens.size());
        for (const std::string& token : tokens) {
            numbers.push_back(ids.try_emplace(token, static_cast<int>(ids.size())).first->second);
        }
        return numbers;
    };
    const std::vector<int> a = number(before);
    const std::vector<int> b = number(after);

    std::vector<Token> tokens;
    tokens.reserve(before.size() + after.size());
    // Within each changed stretch the removed tokens come first, then the added ones.
    std::vector<Token> added;
    for (const Step& step : edit_script(a, b)) {
        if (step.change == Change::added) {
            added.push_back({Change::added, after[step.index]});
            continue;
        }
        if (step.change == Change::same) {
            for (Token& token : added) tokens.push_back(std::move(token));
            added.clear();
        }
        tokens.push_back({step.change, before[step.index]});
    }
    for (Token& token : added) tokens.push_back(std::move(token));
    return tokens;
}

bool has_changes(const std::vector<Token>& tokens) {
    for (const Token& token : tokens)
        if (token.change != Change::same) return true;
    return false;
}

std::string to_html(const std::vector<Token>& tokens, std::size_t max_bytes) {
    std::string body;
    std::size_t budget = max_bytes;
    if (!render(body, tokens, 0, tokens.size(), true, budget)) body += " … (the rest is not shown)";
    return wrap(std::move(body));
}

std::size_t text_bytes(const std::vector<Token>& tokens) {
    std::size_t bytes = 0;
    for (const Token& token : tokens) bytes += token.text.size();
    return bytes;
}

std::size_t region_count(const std::vector<Token>& tokens, std::size_t context) {
    return regions(tokens, context).size();
}

std::string changes_html(const std::vector<Token>& tokens, std::size_t context, std::size_t max_regions,
                         std::size_t max_bytes) {
    const auto found = regions(tokens, context);
    // Skipped white space alone is nothing worth an ellipsis.
    auto skips_text = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (tokens[i].change != Change::same || !is_space_token(tokens[i].text)) return true;
        return false;
    };
    std::string body;
    std::size_t shown = 0;
    std::size_t previous_end = 0;
    std::size_t budget = max_bytes;
    for (const auto& [begin, end] : found) {
        if (shown == max_regions) break;
        if (shown > 0)
            body += skips_text(previous_end, begin) ? " … " : " ";
        else if (skips_text(0, begin))
            body += "… ";
        if (!render(body, tokens, begin, end, false, budget)) {
            body += " …";
            return wrap(std::move(body));
        }
        previous_end = end;
        ++shown;
    }
    if (skips_text(previous_end, tokens.size())) body += " …";
    return wrap(std::move(body));
}

}  // namespace word_diff
