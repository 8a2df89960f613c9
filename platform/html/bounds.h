// What a page may ask a text browser to lay out, bounded by kind: lengths (in styles, style
// sheets and attributes) kept within what a screen shows, words given break opportunities,
// and the layout work and height a page adds up to counted against a budget. The page model
// applies these when it writes a page out to be shown (Node::DisplayHTML).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::html {

// Any one length, in pixels at most (other units in proportion: 1536pt, 128em); a
// percentage at most kMaxPercent, a plain number (a line-height factor, an indent level) at
// most kMaxPlainNumber.
inline constexpr double kMaxLength = 2048;
inline constexpr double kMaxPercent = 1000;
inline constexpr double kMaxPlainNumber = 1000;

// The height a page's lengths and enlarged text may add up to, in pixels, estimated at
// kLayoutWidth. A browser's layout adds heights in single-precision steps: past about 8
// million pixels it no longer moves on, and never ends. Lengths past this budget are left out
// (what follows is shown in the page's plain size).
inline constexpr double kMaxPageExtent = 4'000'000;
inline constexpr double kLayoutWidth = 320;
// The font size and line height of text no style enlarges, in pixels (on the large side).
inline constexpr double kPlainFont = 16;

// Characters in a row without a break opportunity, at most: a longer word gets a zero-width
// space after its first kUnbrokenWordLength characters and then after each kMaxWordLength (a
// browser's search for where to break a line that does not fit looks through the whole word,
// line after line). A word as long as a path is left whole: a path or address shown in a
// message is copied from it as it stands.
inline constexpr size_t kUnbrokenWordLength = 260;
inline constexpr size_t kMaxWordLength = 32;

// Bytes of text (a picture counting kPictureBlockBytes) laid out as one paragraph: a longer
// paragraph is shown in paragraphs of about this many, broken where a word ends if one ends
// soon (a browser lays out a paragraph whole, and again for each thing put in it).
inline constexpr size_t kMaxBlockBytes = 8192;
inline constexpr size_t kPictureBlockBytes = 32;
inline constexpr const char* kBlockBreak = "<div></div>";

// Items of one list laid out as one list: a longer list is shown as lists of this many in a
// row, and an ordered one's further items as paragraphs with their numbers (a browser finds
// each item's place by looking through its list).
inline constexpr size_t kMaxListRun = 100;

// Cells of a table laid out as one: a longer table without spans is shown as tables of
// about this many, one under the other, split between rows (a browser lays out a table whole
// before it shows any of it).
inline constexpr size_t kMaxTableRunCells = 1000;
// Cells of a run of rows that rowspans hold together (its rows times the table's columns) at
// most: a table whose spans hold more rows together is shown without them. A browser lays
// such a run out whole, each cell of its grid as a cell (one it makes up where a row has none):
// a staircase of 100 cells each spanning the rest of a 100-column table took it 30 times as long
// as the table without its spans, its cost growing with the run's rows times its columns.
inline constexpr size_t kMaxSpanRunCells = 2048;
// Bytes of a table of one cell laid out as one: a page held in such a table is shown as tables
// of about this many one under the other, split between the blocks in its cell (a browser
// lays a table out whole, and again as it grows: a 1 MiB page in one cell took three times
// as long as the page alone).
inline constexpr size_t kMaxCellRunBytes = 32u << 10;

// The layout work a page may ask for, in units of about one plain paragraph's element or
// 20 characters of text; a plain page of paragraphs at the 1 MiB page ceiling takes about
// 100,000. Table rows and cells, pictures and lines a page breaks itself weigh what they cost a
// browser. Past the budget the page is cut, and kPageCutNote says so where it ends.
inline constexpr double kPageLayoutBudget = 120'000;
inline constexpr double kCellWork = 4; // and more for each doubling of its row's cells
inline constexpr double kCellWorkPerColumnDoubling = 2.5;
inline constexpr double kTableWork = 16;
// A row of a shown table, beside its cells: a browser gives each row its own format, height
// and position, and places its cells along it. A table of 1 MiB of one-cell rows weighed
// about 8 units a row without it: its 14,800 rows shown were laid out whole at 1.05 times the
// plain 1 MiB page's rate (median of 9 runs, 0.73-1.25, 4 slower than the plain page);
// with it, 9,900 rows, at 1.20 times (runs 1.01-1.97).
inline constexpr double kRowWork = 4;
inline constexpr double kListItemWork = 3;
inline constexpr double kStyleWork = 2;      // an element's own style
inline constexpr double kGridCellWork = 1.5; // each cell of a grid that spans make
inline constexpr double kPictureWork = 20;
// What a cell's content weighs, for each table cell around it: a browser lays it out twice,
// at its widest to size the table's columns and then to show it (a plain page in one cell,
// shown as tables of kMaxCellRunBytes, took 1.5 times as long as the page alone).
inline constexpr double kCellContentWork = 2;
inline constexpr double kTextBytesPerWork = 20;
inline constexpr const char* kPageCutNote = "The rest of this page is too large to show.";

// What a style's declarations do to the page's height and to the text inside.
struct StyleEffect {
    double height = 0;         // its lengths added up, in pixels (a line height's factor by the font)
    double font = 0;           // the font size it sets, in pixels (0: none)
    double line = 0;           // the line height it sets, in pixels (0: none)
    double line_factor = 0;    // the line height it sets as a factor of the font (0: none)
    double spacing = 0;        // the letter or word spacing it sets, in pixels
    double indent = 0;         // what its horizontal lengths take from a line's width, in pixels
    bool preformatted = false; // it keeps the text's own line breaks
};

// The declarations of a style attribute (or a style sheet rule's block) as shown: every
// number clamped within its unit's ceiling; `effect` gets what they do, for text of
// `font_in_effect` pixels (unless it sets its own).
std::string BoundStyle(std::string_view declarations, double font_in_effect, StyleEffect* effect);
// A style sheet as shown: its declaration blocks bounded as BoundStyle does. `effect` gets
// what its rules may do to each element, all counted as if every one applied (lengths and
// indents added up, the largest font, line height and spacing).
std::string BoundStyleSheet(std::string_view sheet, StyleEffect* effect);
// The addresses of a style sheet's @import rules that a browser reads: those at its start
// (after white space, comments and an @charset rule), as url(...) or a quoted name.
std::vector<std::string> SheetImports(std::string_view sheet);
// The style sheets a page names (linked, or imported by a sheet) that are read for it, at
// most, and their bytes together at most (what a page may hold itself). A page's sheets are
// written into it as it is shown, bounded and counted as its own (the browser reads none).
inline constexpr size_t kMaxPageSheets = 16;
inline constexpr size_t kMaxLinkedSheetBytes = 1u << 20;
// The rule matches a style sheet asks of a browser: for each selector of each rule, the
// elements `elements(kind, name, ancestors)` counts for its subject, kind 't' (of a tag), '#'
// (of an id) or '*' (any element: a subject a browser does not narrow down by, a class as well
// as none). `ancestors`: the selector names an ancestor (a descendant combinator), which a
// browser looks for among each such element's ancestors: those are counted too.
double SheetMatches(std::string_view sheet,
                    const std::function<double(char kind, std::string_view name, bool ancestors)>& elements);
// The rule matches a page's sheets may ask for together: past it the page is shown without
// them (a browser applies each rule an element matches one by one, about half a microsecond
// each; 2 million take a little longer than the plain 1 MiB page takes to lay out).
inline constexpr double kMaxSheetMatches = 2'000'000;
// A length attribute (width, height...) as shown: a number clamped, a percentage kept within
// kMaxPercent, anything else unchanged. `pixels` gets its pixels (0 for a percentage or text).
std::string BoundLengthAttribute(std::string_view value, double* pixels);

// Appends text, HTML-escaped, with a zero-width space in every run of more than
// kUnbrokenWordLength characters without a break opportunity (as said above), and a paragraph break (kBlockBreak)
// once the paragraph holds more than kMaxBlockBytes. `run`: characters of the current run
// (carried from one text to the next, as a word goes on across tags); `block`: bytes of the
// current paragraph.
void AppendBreakableText(std::string& out, std::string_view text, size_t* run, size_t* block);
// Whether the tag starts and ends a paragraph of its own.
bool IsBlockTag(const std::string& tag);

} // namespace hv::html
