/*
 * Caps the numbers in inline styles, style sheets and length attributes, and measures what they
 * ask of a layout. BoundStyle splits declarations and passes their values to BoundValue, which
 * rewrites them and adds up their lengths; a style sheet goes through BoundStyle block by block,
 * twice. The other functions find a sheet's leading imports, add up how many elements its
 * selectors have to be tried on, escape text with break opportunities and recognise block tags.
 * Results and running counters belong to the caller. A StyleEffect is cleared on entry except for
 * `preformatted`, which is carried on.
 */
#include "platform/html/bounds.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>

namespace hv::html {
namespace {

bool IsNameChar(char c) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7F can be.
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result points into the caller's text and lives no longer than that.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Pixels in one of the unit: 0 for a unit that is no length.
double PixelsPer(const std::string& unit) {
    if (unit == "px") return 1;
    if (unit == "pt") return 4.0 / 3;
    if (unit == "pc") return 16;
    if (unit == "in") return 96;
    if (unit == "cm") return 96 / 2.54;
    if (unit == "mm") return 96 / 25.4;
    if (unit == "q") return 96 / 101.6;
    // Font-relative units are all taken at the plain font size, whatever font is really in effect.
    if (unit == "em" || unit == "rem" || unit == "ex" || unit == "ch") return kPlainFont;
    return 0;
}

// Two decimals at most, without trailing zeros: 37.50 becomes 37.5 and 100.00 becomes 100. The
// fixed format always writes a point, so the loop stops there and leaves the zeros of the whole
// part alone.
std::string Number(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    std::string s(buf, r.ptr);
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// One value of a declaration with its numbers clamped; `pixels` gets the sum of its lengths in
// pixels (a percentage or plain number by `relative_to` when given), `largest` the largest.
std::string BoundValue(std::string_view value, double relative_to, double* pixels, double* largest) {
    std::string out;
    out.reserve(value.size());
    size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        // Quoted text (a font's name) and a colour's digits are no numbers.
        if (c == '"' || c == '\'') {
            const size_t end = value.find(c, i + 1);
            // An unclosed quote runs to the end of the value.
            const size_t stop = end == std::string_view::npos ? value.size() : end + 1;
            out.append(value.substr(i, stop - i));
            i = stop;
            continue;
        }
        const bool starts_number =
            isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && i + 1 < value.size() && isdigit(static_cast<unsigned char>(value[i + 1])));
        // Names are copied whole, so the digits in a word like h1 or a colour like #102030 are not
        // taken for numbers.
        if (c == '#' || (!starts_number && IsNameChar(c))) {
            size_t j = i + 1;
            while (j < value.size() && IsNameChar(value[j]))
                ++j;
            out.append(value.substr(i, j - i));
            i = j;
            continue;
        }
        if (!starts_number) {
            out += c;
            ++i;
            continue;
        }
        size_t j = i;
        while (j < value.size() && (isdigit(static_cast<unsigned char>(value[j])) || value[j] == '.'))
            ++j;
        size_t k = j;
        while (k < value.size() && (isalpha(static_cast<unsigned char>(value[k])) || value[k] == '%'))
            ++k;
        const std::string unit = Lower(value.substr(j, k - j));
        double v = 0;
        const std::string digits(value.substr(i, j - i));
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // from_chars leaves `v` untouched when the number does not fit a double, so infinity is
        // put in for the clamp below to catch. Digits with a second point, as in 1.2.3, count as 0
        // and keep their text.
        if (ec == std::errc::result_out_of_range)
            v = HUGE_VAL;
        else if (ec != std::errc() || end != digits.data() + digits.size())
            v = 0;
        const double per = PixelsPer(unit);
        // The cap is turned into the value's own unit: for inches it is kMaxLength / 96, so a
        // clamped length comes to kMaxLength pixels whatever its unit.
        double most = unit == "%" ? kMaxPercent : per > 0 ? kMaxLength / per : kMaxPlainNumber;
        const bool clamped = !(v <= most);
        if (clamped) v = most;
        // 12pt gives 12 * 4/3 = 16 pixels. With `relative_to` 40, a plain 3 gives 120 and 50%
        // gives 20; with 0, both add nothing. A unit that PixelsPer does not know adds nothing
        // either.
        double px = per > 0        ? v * per
                    : unit == "%"  ? v / 100 * relative_to
                    : unit.empty() ? v * relative_to
                                   : 0;
        *pixels += px;
        *largest = std::max(*largest, px);
        // A number within its cap keeps its original digits, so harmless styles come out
        // unchanged.
        out += clamped ? Number(v) : digits;
        out += value.substr(j, k - j);
        i = k;
    }
    return out;
}

} // namespace

// Returns the declarations with their values clamped, all else copied as it stands. `effect` is
// read as well as written: its `preformatted` must be set on entry, and stays true once it is.
// `font_in_effect` serves only when the declarations set no font size of their own.
std::string BoundStyle(std::string_view declarations, double font_in_effect, StyleEffect* effect) {
    std::string out;
    out.reserve(declarations.size());
    const bool preformatted = effect->preformatted;
    *effect = StyleEffect();
    effect->preformatted = preformatted;
    // Declarations are split at ';' outside quotes and brackets.
    size_t start = 0;
    // The test is <= so that a trailing ';' leads to one last empty declaration, which is copied
    // as nothing before the loop breaks. An empty string takes the same path.
    while (start <= declarations.size()) {
        size_t end = start;
        char quote = 0;
        int depth = 0;
        for (; end < declarations.size(); ++end) {
            const char c = declarations[end];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                depth = std::max(0, depth - 1);
            } else if (c == ';' && depth == 0) {
                break;
            }
        }
        const std::string_view decl = declarations.substr(start, end - start);
        const size_t colon = decl.find(':');
        if (colon == std::string_view::npos) {
            out.append(decl);
        } else {
            const std::string property = Lower(Trim(decl.substr(0, colon)));
            const std::string_view value = decl.substr(colon + 1);
            // A line height's percentages and factors are of the font, an indent level's of
            // a browser's 40 pixels; other properties count lengths only.
            const bool is_line = property == "line-height";
            const bool levels = property == "-qt-block-indent" || property == "-qt-list-indent";
            double px = 0, largest = 0;
            const std::string bounded = BoundValue(value, levels ? 40 : 0, &px, &largest);
            // Percentages are measured against 0 here, so font-size: 200% leaves the font as it
            // was; only lengths raise it.
            if (property == "font-size" || property == "font") effect->font = std::max(effect->font, largest);
            if (is_line) {
                // A factor (or percentage) is of the element's own font, which a later
                // declaration may set: it is applied below.
                double absolute = 0, factor = 0, unused = 0;
                // The value is measured twice to tell a factor from a length. For 1.5 or 150%,
                // `absolute` is 0 and `factor` 1.5, so it is kept as a factor. For 20px both are
                // 20, so it is a length.
                BoundValue(value, 0, &unused, &absolute);
                BoundValue(value, 1, &unused, &factor);
                if (factor > absolute)
                    effect->line_factor = std::max(effect->line_factor, factor);
                else
                    effect->line = std::max(effect->line, absolute);
                // Line height is left out of the sum here, because it joins the height once, after
                // the loop.
                px = 0;
            }
            if (property == "letter-spacing" || property == "word-spacing")
                effect->spacing = std::max(effect->spacing, largest);
            // A shorthand counts in full, as its sides are not told apart: margin: 10px 20px adds
            // 30 to the indent, and 30 to the height below.
            const bool horizontal = levels || property == "margin" || property == "padding" ||
                                    property.rfind("border", 0) == 0 ||
                                    property.find("-left") != std::string::npos ||
                                    property.find("-right") != std::string::npos || property == "text-indent";
            if (horizontal) effect->indent += px;
            if (property == "white-space" && Lower(value).find("pre") != std::string::npos)
                effect->preformatted = true;
            effect->height += px;
            out.append(decl.substr(0, colon + 1));
            out += bounded;
        }
        if (end >= declarations.size()) break;
        out += ';';
        start = end + 1;
    }
    // Only now is the font known, wherever it stood among the declarations. With line-height: 1.5
    // and font-size: 20px the line is 30, in either order.
    effect->line =
        std::max(effect->line, effect->line_factor * (effect->font > 0 ? effect->font : font_in_effect));
    effect->height += effect->line;
    return out;
}

namespace {
// Clamps what stands between braces and copies the rest. Heights and indents are summed over the
// blocks, as one element may match several rules, while fonts, lines and spacing keep their
// largest value.
std::string BoundSheet(std::string_view sheet, double relative_to, StyleEffect* effect) {
    std::string out;
    out.reserve(sheet.size());
    const bool preformatted = effect->preformatted;
    *effect = StyleEffect();
    effect->preformatted = preformatted;
    size_t i = 0;
    while (i < sheet.size()) {
        const size_t open = sheet.find('{', i);
        if (open == std::string_view::npos) {
            out.append(sheet.substr(i));
            break;
        }
        out.append(sheet.substr(i, open + 1 - i));
        size_t close = sheet.find('}', open + 1);
        // A last block without its brace runs to the end of the sheet; no brace is added to the
        // output, and `i` then passes the end and stops the loop.
        if (close == std::string_view::npos) close = sheet.size();
        StyleEffect rule;
        // Handed in and taken back below, so one preformatted rule marks the whole sheet.
        rule.preformatted = effect->preformatted;
        out += BoundStyle(sheet.substr(open + 1, close - open - 1), relative_to, &rule);
        effect->height += rule.height;
        effect->indent += rule.indent;
        effect->font = std::max(effect->font, rule.font);
        effect->line = std::max(effect->line, rule.line);
        effect->line_factor = std::max(effect->line_factor, rule.line_factor);
        effect->spacing = std::max(effect->spacing, rule.spacing);
        effect->preformatted = rule.preformatted;
        if (close < sheet.size()) out += '}';
        i = close + 1;
    }
    return out;
}
} // namespace

std::string BoundStyleSheet(std::string_view sheet, StyleEffect* effect) {
    // A line height's factors are of the largest font the sheet sets, which may come later.
    BoundSheet(sheet, kPlainFont, effect);
    // The first pass serves only to find the largest font; its text is dropped. For
    // p{line-height:2} h1{font-size:40px}, p's line is measured against 40 rather than kPlainFont
    // if 40 is larger, giving 80. The font is read before the second pass clears `effect`.
    return BoundSheet(sheet, std::max(kPlainFont, effect->font), effect);
}

// Returns the addresses of the imports that open a sheet, in order and as written. Only an
// @charset, white space and comments may come before them; the first other rule ends the search.
std::vector<std::string> SheetImports(std::string_view sheet) {
    std::vector<std::string> hrefs;
    size_t i = 0;
    // Only the sheet's letters are lowered, so `word` must be given in lower case. `i` must never
    // pass the sheet's end, or the subtraction would wrap around.
    const auto at = [&](std::string_view word) {
        if (sheet.size() - i < word.size()) return false;
        for (size_t k = 0; k < word.size(); ++k) {
            if (tolower(static_cast<unsigned char>(sheet[i + k])) != word[k]) return false;
        }
        return true;
    };
    const auto skip = [&] { // white space, comments, and the comment marks a sheet in a page may have
        for (;;) {
            while (i < sheet.size() && isspace(static_cast<unsigned char>(sheet[i])))
                ++i;
            if (at("/*")) {
                const size_t end = sheet.find("*/", i + 2);
                i = end == std::string_view::npos ? sheet.size() : end + 2;
            } else if (at("<!--")) {
                i += 4;
            } else if (at("-->")) {
                i += 3;
            } else {
                return;
            }
        }
    };
    const auto past_rule = [&] {
        const size_t semicolon = sheet.find(';', i);
        i = semicolon == std::string_view::npos ? sheet.size() : semicolon + 1;
        skip();
    };
    skip();
    if (at("@charset")) past_rule();
    while (at("@import")) {
        i += 7;
        skip();
        const bool url = at("url(");
        if (url) {
            i += 4;
            skip();
        }
        // The sheet may end right after the keyword, and the next line reads sheet[i].
        if (i >= sheet.size()) break;
        size_t end;
        if (sheet[i] == '"' || sheet[i] == '\'') {
            const char quote = sheet[i++];
            end = sheet.find(quote, i);
        } else if (url) {
            end = sheet.find(')', i);
        } else {
            break; // not a rule a browser reads: none after it are either
        }
        if (end == std::string_view::npos) break;
        std::string_view href = sheet.substr(i, end - i);
        // White space before an unquoted address was skipped above; this drops what stands before
        // the closing bracket, as in url( a.css ).
        while (!href.empty() && isspace(static_cast<unsigned char>(href.back())))
            href.remove_suffix(1);
        if (!href.empty()) hrefs.emplace_back(href);
        // Stepping over the address first keeps a ';' inside it from being taken for the end of
        // the rule. past_rule then drops the rest, such as a media list.
        i = end + 1;
        past_rule();
    }
    return hrefs;
}

// Adds up what `elements` returns for each selector in the sheet, so h1, h2 asks twice. It is
// asked by kind: 't' with a lower-case tag, '#' with an id as written, or '*' for a selector that
// must be tried on every element.
double SheetMatches(std::string_view sheet,
                    const std::function<double(char kind, std::string_view name, bool ancestors)>& elements) {
    const auto name_at = [](std::string_view text, size_t from) {
        size_t end = from;
        while (end < text.size() &&
               (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '_'))
            ++end;
        return text.substr(from, end - from);
    };
    const auto subject = [&](std::string_view selector) {
        while (!selector.empty() && isspace(static_cast<unsigned char>(selector.back())))
            selector.remove_suffix(1);
        while (!selector.empty() && isspace(static_cast<unsigned char>(selector.front())))
            selector.remove_prefix(1);
        // A descendant combinator: white space between two parts, not around > + ~.
        bool ancestors = false;
        for (size_t k = 0; k < selector.size() && !ancestors; ++k) {
            if (!isspace(static_cast<unsigned char>(selector[k]))) continue;
            size_t before = k, after = k;
            while (after < selector.size() && isspace(static_cast<unsigned char>(selector[after]))) ++after;
            // In "div p" the space stands between two names, so ancestors have to be searched. In
            // "div > p" each space touches the '>', so neither counts.
            ancestors = before > 0 && after < selector.size() && std::string_view(">+~").find(selector[before - 1]) ==
                                                                      std::string_view::npos &&
                        std::string_view(">+~").find(selector[after]) == std::string_view::npos;
            k = after;
        }
        // Only the last part is the subject: "ul li.item" is cut to "li.item", and name_at then
        // stops at the dot, giving the tag li.
        const size_t last = selector.find_last_of(" \t\r\n>+~");
        if (last != std::string_view::npos) selector.remove_prefix(last + 1);
        // With no subject left, the selector is counted as if it matched every element.
        if (selector.empty()) return elements('*', {}, ancestors);
        if (isalpha(static_cast<unsigned char>(selector[0]))) {
            std::string tag(name_at(selector, 0));
            for (char& c : tag)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            return elements('t', tag, ancestors);
        }
        // A browser looks rules up by their subject's id or tag only: one of a class is tried
        // on every element.
        if (selector[0] == '#') return elements('#', name_at(selector, 1), ancestors);
        return elements('*', {}, ancestors);
    };
    double total = 0;
    size_t i = 0;
    while (i < sheet.size()) {
        const size_t open = sheet.find('{', i);
        if (open == std::string_view::npos) break;
        std::string_view selectors = sheet.substr(i, open - i);
        if (const size_t end = selectors.find_last_of(";}"); end != std::string_view::npos)
            selectors.remove_prefix(end + 1); // a rule without a block before it (an @import)
        for (size_t start = 0;;) {
            const size_t comma = selectors.find(',', start);
            total +=
                subject(selectors.substr(start, comma == std::string_view::npos ? comma : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        // The search resumes behind the block, so declarations are not read as selectors.
        const size_t close = sheet.find('}', open + 1);
        if (close == std::string_view::npos) break;
        i = close + 1;
    }
    return total;
}

// Returns the attribute unchanged unless its number is over the cap. `pixels` gets the capped
// length, but stays 0 for a percentage, whose size depends on its container, and for a value that
// does not start with a number.
std::string BoundLengthAttribute(std::string_view value, double* pixels) {
    *pixels = 0;
    std::string_view v = Trim(value);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    size_t j = 0;
    while (j < v.size() && (isdigit(static_cast<unsigned char>(v[j])) || v[j] == '.'))
        ++j;
    if (j == 0) return std::string(value);
    double n = 0;
    const std::string digits(v.substr(0, j));
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc::result_out_of_range)
        n = HUGE_VAL;
    else if (ec != std::errc())
        return std::string(value);
    const bool percent = v.substr(j).find('%') != std::string_view::npos;
    const double most = percent ? kMaxPercent : kMaxLength;
    if (!percent) *pixels = std::min(n, most);
    if (n <= most) return std::string(value);
    // When clamped, whatever followed the digits is dropped except a percent sign.
    return Number(most) + (percent ? "%" : "");
}

// Appends text escaped for use between tags; quotes are not escaped, so it does not suit attribute
// values. `run` counts the characters of the current word and `block` the source bytes of the
// current paragraph. Both carry over between calls, so a word or paragraph split over several
// calls is still measured as one.
void AppendBreakableText(std::string& out, std::string_view text, size_t* run, size_t* block) {
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        // Bytes of the form 10xxxxxx continue a UTF-8 character; nothing is inserted before them,
        // so a character is never cut in two.
        const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        // Where a long word's own break opportunity goes.
        const bool word_break = starts_character && !blank && *run >= kUnbrokenWordLength &&
                                (*run - kUnbrokenWordLength) % kMaxWordLength == 0;
        // A paragraph past its size is broken where a word ends, or at such an opportunity.
        if (*block >= kMaxBlockBytes && starts_character && (blank || word_break)) {
            out += kBlockBreak;
            *block = 0;
            *run = 0;
        } else if (word_break) {
            // A zero-width space lets the line wrap without showing. `run` is not reset, so the
            // first comes after kUnbrokenWordLength characters and the next ones every
            // kMaxWordLength.
            out += "\u200B";
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
        ++*block;
        if (blank)
            *run = 0;
        else if (starts_character)
            ++*run;
    }
}

// Expects a lower-case tag name, as the lookup is exact. The set is built on the first call and
// its views point at string literals, which last as long as the program.
bool IsBlockTag(const std::string& t) {
    // Asked twice for every element a page shows: looked up, not searched.
    static const std::unordered_set<std::string_view> kBlocks = {
        "address", "article", "aside", "blockquote", "body",       "caption", "center",    "dd",   "dir",
        "div",     "dl",      "dt",    "fieldset",   "figcaption", "figure",  "footer",    "form", "h1",
        "h2",      "h3",      "h4",    "h5",         "h6",         "header",  "hr",        "html", "li",
        "listing", "main",    "menu",  "nav",        "ol",         "p",       "plaintext", "pre",  "section",
        "table",   "tbody",   "td",    "tfoot",      "th",         "thead",   "tr",        "ul",   "xmp"};
    return kBlocks.count(t) != 0;
}

} // namespace hv::html
