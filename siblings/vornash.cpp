// Vornash's tasks: what its options name, handed to the shredder engine as it can take
// them, run in the progress dialog or on the console, and the trash records removed only
// once their files are gone.
#include "siblings/vornash.h"

#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/shell/trash.h"
#include "platform/ui/app.h"
#include "platform/ui/resources.h"
#include "platform/win32/win32.h"
#include "shredder/api.h"
#include "shredder/se_exception.h"
#include "shredder/task.h"
#include "tools/shred_support.h"
#include "tools/ui/drive_dlg.h"
#include "tools/ui/shred_progress_dlg.h"
#include "tools/ui/shred_results_dlg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace hv::vornash {
namespace {

const char* const kAllDrives = " :\\";

// An option as the shell's parameter texts give it ("-disk " with its blank).
std::string OptionName(std::string arg) {
    while (!arg.empty() && arg.back() == ' ')
        arg.pop_back();
    return arg;
}

bool IsOption(const std::string& arg) {
    const std::string name = OptionName(arg);
    return name == "-file" || name == "-disk" || name == "-recycled" || name == "-results" || name == "-identity";
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string folder = cwd;
    if (folder.back() != '/') folder += '/';
    // Joined as given: ".." is never folded before the links on the way are known.
    return folder + path;
}

// A drive root as given ("x:\" or "x:"), in the form the engine takes; "" when it is none.
std::string DriveRoot(const std::string& text) {
    if ((text.size() != 2 && text.size() != 3) || text[1] != ':') return "";
    if (text.size() == 3 && text[2] != '\\') return "";
    const char letter = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
    if (letter < 'A' || letter > 'Z') return "";
    return std::string(1, letter) + ":\\";
}

// One engine task and what was settled before it or is done after it.
struct Job {
    int mode = 1;                     // 1 files, 0 drives
    bool sourceFiles = false;         // files collected from folders
    std::vector<std::string> paths;   // native paths (files) or drive roots
    std::vector<std::string> refused; // items that never reach the engine, with the reason
    std::vector<std::string> folders; // folders to remove once their files are shredded, deeper first
    std::vector<hv::shell::TrashItem> trash;
    std::vector<std::vector<std::string>> trashFiles; // the files of each trash item
    // Files collected from a folder: the folder and what each file was, so that the engine
    // acts on nothing else in their place.
    ShredCollectedFiles collected;
};

bool IsRealFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Files go to the engine as drive texts that name exactly this path again; the others are
// refused here (a name holding a backslash would name other folders as a drive text).
void AddFile(Job& job, const std::string& path) {
    const std::string text = ShredEngineText(path);
    if (text.empty())
        job.refused.push_back(path + " (the name cannot be handed to the shredder)");
    else if (text.size() > kShredMaxPathText)
        job.refused.push_back(path + " (the path is too long)");
    else
        job.paths.push_back(path);
}

Job FilesJob(const std::vector<std::string>& given) {
    Job job;
    for (const std::string& path : given) {
        if (!IsRealFolder(path)) {
            AddFile(job, path);
            continue;
        }
        // The shredder wizard's rule: drive roots and the system's folders are not shredded.
        const ShredFolderVerdict verdict = ShredCheckFolder(path);
        if (verdict != ShredFolderVerdict::Allowed) {
            job.refused.push_back(path + " (" + ShredRefusalText(verdict) + ")");
            continue;
        }
        std::vector<std::string> files, folders;
        ShredCollectFiles(path, &files, &folders, TRUE, nullptr, nullptr, &job.collected);
        for (const std::string& file : files)
            AddFile(job, file);
        job.sourceFiles = true;
        // Deeper folders first, the folder itself last.
        job.folders.insert(job.folders.end(), folders.begin(), folders.end());
        job.folders.push_back(path);
    }
    return job;
}

// How long the trash of a drive is waited for. Emptying the trash is a task the user asked
// for and waits on, not a window to keep answering: a busy drive (a slow disk, a loaded
// machine) is given its time, and one that still does not answer is named in the report.
constexpr std::chrono::seconds kTrashAnswerBound{60};

Job TrashJob() {
    Job job;
    std::vector<std::string> unanswered;
    const std::vector<hv::shell::TrashItem> items = hv::shell::ListTrash(kTrashAnswerBound, &unanswered);
    for (const std::string& top : unanswered)
        job.refused.push_back(top + " (the drive does not answer: its trash was not emptied)");
    for (const hv::shell::TrashItem& item : items) {
        const std::string path = item.trash_folder + "/files/" + item.name;
        std::vector<std::string> files;
        if (IsRealFolder(path)) {
            std::vector<std::string> folders;
            ShredCollectFiles(path, &files, &folders, TRUE, nullptr, nullptr, &job.collected);
        } else {
            // A trashed file: reached from its trash's own folder, and only while it is the
            // file listed.
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == item.device &&
                st.st_ino == item.inode) {
                files.push_back(path);
                job.collected[path] = {item.trash_folder + "/files", item.device, item.inode};
            }
        }
        for (const std::string& file : files)
            AddFile(job, file);
        job.trash.push_back(item);
        job.trashFiles.push_back(files);
    }
    return job;
}

// After the task: folders whose files are gone are removed; a trash item whose files are all
// gone is removed with its record, and its record is kept while any of them is left.
void Finish(Job& job) {
    for (const std::string& folder : job.folders)
        ShredRemoveFolder(folder.c_str(), static_cast<WORD>(std::min<size_t>(folder.size(), 0xFFFF)), 0);
    for (const std::string& folder : job.folders)
        if (Exists(folder)) job.refused.push_back(folder + " (the folder could not be removed)");
    for (size_t i = 0; i < job.trash.size(); ++i) {
        const std::vector<std::string>& files = job.trashFiles[i];
        if (std::any_of(files.begin(), files.end(), Exists)) continue;
        const hv::shell::TrashItem& item = job.trash[i];
        hv::shell::TrashItem now;
        DWORD error = ERROR_SUCCESS;
        if (hv::shell::FindTrashItem(item.trash_folder, item.name, &now))
            error = hv::shell::EraseFromTrash(now); // what is left: folders, links
        else if (!Exists(item.trash_folder + "/files/" + item.name))
            error = hv::files::RemoveFile(item.trash_folder + "/info/" + item.name + ".trashinfo");
        if (error != ERROR_SUCCESS)
            job.refused.push_back(item.original_path + " (its trash entry could not be removed)");
    }
}

std::string Unix(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// The engine's report of a finished task, with the items that never reached it.
SHRED_REPORT Report(HSHREDTASK handle, const Job& job, bool ok) {
    SHRED_REPORT report;
    std::shared_ptr<CShredTask> task;
    if (handle != kShredNoTask && ShredLookupTask(handle, &task) == 0 && task)
        ShredBuildReport(task.get(), &report);
    else
        report.headline = ok ? "Task completed." : "Task was not completed.";
    report.lines.insert(report.lines.end(), job.refused.begin(), job.refused.end());
    if (!job.refused.empty() && report.headline == "Task completed.")
        report.headline = "Task completed. All data could not be erased.";
    return report;
}

// ---- window mode ---------------------------------------------------------------------------------------

void ShowResults(const SHRED_REPORT& report) {
    CShredResultsDlg dlg(static_cast<CWnd*>(nullptr));
    dlg.m_strOutcome = report.headline;
    dlg.m_strStatistics = report.statistics;
    dlg.m_pLines = &report.lines;
    dlg.DoModal();
}

bool RunInWindow(Job& job, bool results) {
    bool ok = true;
    HSHREDTASK handle = kShredNoTask;
    std::unique_ptr<CShredProgressDlg> progress;
    if (!job.paths.empty()) {
        progress = std::make_unique<CShredProgressDlg>(nullptr);
        // With -results the report comes at the end in any case, so the dialog does not
        // offer it; otherwise the user's report settings decide.
        progress->m_bAllowReport = results ? 0 : 1;
        progress->m_nMode = job.mode;
        progress->m_bSourceFiles = job.sourceFiles ? 1 : 0;
        progress->m_arrPaths = job.paths;
        progress->m_mapCollected = job.collected;
        // The report is built from the finished task, which the dialog leaves to us.
        progress->m_bKeepTask = true;
        ok = progress->DoModal() == IDOK;
        handle = progress->m_hTask;
    }
    Finish(job);
    ok = ok && job.refused.empty();
    if (results) ShowResults(Report(handle, job, ok));
    if (handle != kShredNoTask) ShredDeleteTask(handle);
    return ok;
}

// ---- console mode --------------------------------------------------------------------------------------

// The engine posts its notifications to a window; on the console they go to a queue that
// the main thread reads. What the engine must tell the user goes to standard error: the
// library's message boxes wait for an event loop that the console never runs.
char g_consoleWindow;
HWND ConsoleWindow() {
    return reinterpret_cast<HWND>(&g_consoleWindow);
}
std::mutex g_queueLock;
std::condition_variable g_queueSignal;
std::deque<WPARAM> g_queue;

void BindConsole() {
    ShredUserInterface ui;
    ui.isWindow = [](HWND window) { return window == ConsoleWindow(); };
    ShredSetUserInterface(ui);
    ShredSetMessagePoster([](HWND window, UINT, WPARAM code, LPARAM) {
        if (window != ConsoleWindow()) return FALSE;
        {
            std::lock_guard<std::mutex> lock(g_queueLock);
            g_queue.push_back(code);
        }
        g_queueSignal.notify_one();
        return TRUE;
    });
    ShredSetReportHook([](const std::string& text, UINT, UINT) {
        std::fprintf(stderr, "Vornash: %s\n", text.c_str());
        return IDOK;
    });
}

std::string Fetch(const std::function<int(char*, WORD*)>& get) {
    char text[4200] = {};
    WORD length = sizeof text - 1;
    if (get(text, &length) != 0) return "";
    return text;
}

bool RunOnConsole(Job& job, bool results) {
    const char* kind = job.mode == 0 ? "Unused Disk Space" : job.sourceFiles ? "Source Files" : "Files";
    bool ok = true;
    HSHREDTASK task = kShredNoTask;
    if (!job.paths.empty()) {
        ok = false;
        if (ShredCreateTask(&task) == 0) {
            ShredSetMode(task, job.mode);
            for (const std::string& path : job.paths) {
                const std::string text = job.mode ? ShredEngineText(path) : path;
                const auto collected = job.collected.find(path);
                if (job.mode && collected != job.collected.end())
                    ShredAddCollectedPath(task, text.c_str(), static_cast<WORD>(text.size()), collected->second.root,
                                          collected->second.device, collected->second.inode);
                else
                    ShredAddPath(task, text.c_str(), static_cast<WORD>(text.size()));
            }
            ShredSetNotifyWindow(task, ConsoleWindow());
            ShredSetNotifyMessage(task, WM_USER + 10);
            {
                std::lock_guard<std::mutex> lock(g_queueLock);
                g_queue.clear();
            }
            std::fprintf(stderr, "Vornash: shredding %s\n", kind);
            if (ShredStartTask(task) == 0) {
                std::string last;
                for (;;) {
                    std::unique_lock<std::mutex> lock(g_queueLock);
                    g_queueSignal.wait_for(lock, std::chrono::milliseconds(250),
                                           [] { return !g_queue.empty(); });
                    std::deque<WPARAM> codes;
                    codes.swap(g_queue);
                    lock.unlock();
                    for (WPARAM code : codes) {
                        if (code != kShredNotifyStart) continue;
                        const std::string line =
                            Fetch([&](char* b, WORD* l) { return ShredGetStatusText(task, b, l); }) + " " +
                            Fetch([&](char* b, WORD* l) { return ShredGetCurrentItem(task, b, l); });
                        if (line != last) std::fprintf(stderr, "Vornash: %s\n", line.c_str());
                        last = line;
                    }
                    BYTE running = 1;
                    if (codes.empty() && (ShredIsRunning(task, &running) != 0 || !running)) break;
                }
                BYTE succeeded = 0;
                ok = ShredSucceeded(task, &succeeded) == 0 && succeeded;
                DWORD failed = 0;
                if (ShredGetFailedCount(task, &failed) != 0) failed = 0;
                for (DWORD i = 0; i < failed; ++i)
                    std::fprintf(stderr, "Vornash: failed: %s\n", Fetch([&](char* b, WORD* l) {
                                                                      return ShredGetFailed(task, i, b, l);
                                                                  }).c_str());
            }
        }
    }
    Finish(job);
    for (const std::string& item : job.refused)
        std::fprintf(stderr, "Vornash: not shredded: %s\n", item.c_str());
    ok = ok && job.refused.empty();
    std::fprintf(stderr, "Vornash: %s %s\n", kind, ok ? "done" : "not completed");
    if (results) {
        const SHRED_REPORT report = Report(task, job, ok);
        std::printf("%s\n%s\n", report.headline.c_str(), Unix(report.statistics).c_str());
        for (const std::string& line : report.lines)
            std::printf("%s\n", Unix(line).c_str());
        std::fflush(stdout);
    }
    if (task != kShredNoTask) ShredDeleteTask(task);
    return ok;
}

} // namespace

bool ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error) {
    Options parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string name = OptionName(args[i]);
        if (name == "-file") {
            const size_t first = i + 1;
            while (i + 1 < args.size() && !IsOption(args[i + 1]))
                parsed.files.push_back(Absolute(args[++i]));
            if (i + 1 == first) {
                *error = "-file needs one or more paths";
                return false;
            }
        } else if (name == "-disk") {
            if (i + 1 >= args.size() || IsOption(args[i + 1])) {
                *error = "-disk needs a drive root (\"X:\\\", or \" :\\\" for all fixed drives)";
                return false;
            }
            const std::string& text = args[++i];
            if (text == kAllDrives || text == ":\\") {
                const std::vector<std::string> all = AllFixedDrives();
                parsed.drives.insert(parsed.drives.end(), all.begin(), all.end());
                continue;
            }
            const std::string root = DriveRoot(text);
            const UINT type = root.empty() ? DRIVE_NO_ROOT_DIR : GetDriveType(root.c_str());
            // A drive chosen with its identity that has gone since is refused below, saying
            // so, as one that another file system took.
            const bool chosen = !root.empty() && i + 1 < args.size() && OptionName(args[i + 1]) == "-identity";
            if ((type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) && !chosen) {
                *error = "unknown drive: " + text;
                return false;
            }
            parsed.drives.push_back(root);
        } else if (name == "-identity") {
            const bool after_drive = i >= 2 && OptionName(args[i - 2]) == "-disk" && args[i - 1] != kAllDrives &&
                                     args[i - 1] != ":\\" && !parsed.drives.empty();
            if (!after_drive || i + 1 >= args.size()) {
                *error = "-identity follows a single -disk drive and names who it is";
                return false;
            }
            parsed.identities.emplace_back(parsed.drives.back(), args[++i]);
        } else if (name == "-recycled") {
            parsed.recycled = true;
        } else if (name == "-results") {
            parsed.results = true;
        } else {
            *error = "unknown option: " + args[i];
            return false;
        }
    }
    if (parsed.files.empty() && parsed.drives.empty() && !parsed.recycled) {
        *error = "nothing to shred";
        return false;
    }
    *options = std::move(parsed);
    return true;
}

std::vector<std::string> AllFixedDrives() {
    std::vector<std::string> roots;
    CDriveComboBox::GetFixedDrives(roots);
    const std::string sandbox = hv::locations::SandboxRoot();
    if (sandbox.empty()) return roots;
    std::vector<std::string> inside;
    for (const std::string& root : roots) {
        const std::string folder = hv::files::DriveDirectory(root[0]);
        if (folder.size() > sandbox.size() && folder.compare(0, sandbox.size(), sandbox) == 0 &&
            folder[sandbox.size()] == '/')
            inside.push_back(root);
    }
    return inside;
}

bool CanShowWindow() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) {
        const std::string name = platform;
        return name.rfind("offscreen", 0) != 0 && name.rfind("minimal", 0) != 0;
    }
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

bool SetUp() {
    static HINSTANCE resources = nullptr;
    static HINSTANCE texts = nullptr;
    const std::string folder = win32::ProgramFolder() + "/";
    // By full path only: a library of that name elsewhere would run its code here.
    if (!resources) resources = hv::ui::LoadResourceLibrary(folder + "libHVRes.so");
    if (!texts) texts = hv::ui::LoadResourceLibrary(folder + "libBVAddRes.so");
    if (resources) hv::ui::ProcessModuleState().resources = resources;
    ShredEngineStart();
    ShredBindUserInterface(texts);
    return resources != nullptr;
}

int Run(const Options& options, bool window) {
    if (!window) BindConsole();
    std::vector<Job> jobs;
    if (!options.files.empty()) jobs.push_back(FilesJob(options.files));
    if (options.recycled) jobs.push_back(TrashJob());
    if (!options.drives.empty()) {
        Job job;
        job.mode = 0;
        job.paths = options.drives;
        jobs.push_back(std::move(job));
    }
    bool ok = true;
    for (Job& job : jobs) {
        // Just before a drive is written: a letter that now names another file system than the
        // one chosen is left alone (letters follow the mounts, which may have changed).
        if (job.mode == 0) {
            std::vector<std::string> still;
            for (const std::string& root : job.paths) {
                std::string changed;
                for (const auto& [chosen, identity] : options.identities) {
                    const std::string now = hv::files::DriveIdentity(root[0]);
                    if (chosen != root || now == identity) continue;
                    // Said as the user knows drives: what the letter names now.
                    const std::string described = hv::files::DescribeDrive(root[0]);
                    changed = root + " (the letter no longer names the drive that was chosen (" + identity +
                              "): it now names " +
                              (now.empty() ? std::string("no drive") : described.empty() ? now : described) +
                              "; nothing was written)";
                }
                if (changed.empty()) still.push_back(root);
                else job.refused.push_back(changed);
            }
            job.paths = still;
        }
        ok = (window ? RunInWindow(job, options.results) : RunOnConsole(job, options.results)) && ok;
    }
    return ok ? kExitSucceeded : kExitFailed;
}

} // namespace hv::vornash
