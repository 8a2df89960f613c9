// The HTML dialog engine: shows a page modally in a QTextBrowser and hands back the value
// the page returns. Pages are plain HTML without scripts, so the engine keeps a small
// contract with them:
//  - argument: the dialog argument text replaces {{arg}} in the page; {{arg0}} and {{arg1}}
//    are the parts before and after its first ';'. Substituted text is HTML-escaped (line
//    breaks become <br>), so an argument can never add markup or links to a page;
//  - answer: a link "result:<text>" closes the dialog with <text> as its return value;
//  - outside links: a page that declares <meta name="hv-links" content="external"> may
//    open http, https and mailto links through the shell seam (OpenUrl); every other link
//    of every page does nothing;
//  - the page's <title> (after substitution) is the window caption; window options
//    "dialogWidth: Npx; dialogHeight: Npx" set its size.
// Addresses: a file path, a file: URL, or "res://<resource library path>/<name or number>"
// for an RT_HTML resource of a loaded resource library. A page is shown in a PageBrowser:
// it loads pictures and style sheets only from its own folder, bounded (page_browser.h).
#pragma once

#include "platform/ui/variant.h"
#include "platform/ui/win_types.h"

#include <string>
#include <string_view>
#include <vector>

namespace hv::ui {

using ShowHtmlDialogFn = HRESULT (*)(HWND parent, const std::string& url, const VARIANT* argument,
                                     const std::string& options, VARIANT* result);

// The engine "module": acquiring it stands for loading the platform's HTML engine.
HMODULE AcquireHtmlEngine();
void ReleaseHtmlEngine(HMODULE engine);
// The engine's entry point by name ("ShowHTMLDialog"); nullptr when unknown or no engine.
ShowHtmlDialogFn GetHtmlEngineProc(HMODULE engine, const char* name);

// The page text, or "" with *found false when the address cannot be read. A file page is a
// regular file of at most kMaxPageBytes (page_browser.h); with `places` it must lie in one
// of those folders or below (a page reached by a link), else anywhere the caller names.
std::string LoadHtmlPage(const std::string& url, bool* found, const std::vector<std::string>& places = {});
// The file path of a file address (a path stays as it is).
std::string PageFilePath(const std::string& url);
// The folder of a file page ("" for resource pages and about:).
std::string PageFolder(const std::string& url);
// The number a res:// page name stands for: decimal digits only (leading zeros allowed) and
// at most 32 bits; false for anything else (the name is then looked up as a name).
bool ParsePageNumber(std::string_view name, UINT* id);
std::string ApplyPageArgument(const std::string& page, const std::string& argument);
std::string HtmlEscape(const std::string& text);
} // namespace hv::ui
