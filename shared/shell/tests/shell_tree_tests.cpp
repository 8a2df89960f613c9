/*
 * Runs the shell tree in a real window over a temporary folder and an invented drive table, and
 * checks names, order, icons, buttons and the life of item data. An item is added with its data
 * record but without children; Expand then calls LoadChildren while a worker thread reports
 * progress. Requests for values and deletions arrive as notifications in OnChildNotify, where a
 * counting subclass watches them before passing them on. The drive table is process-wide, so the
 * fixture restores it after each test. The closing test uses the loading base class alone, without
 * shell objects.
 */
#include "shared/shell/shell_tree.h"

#include "platform/files/drives.h"
#include "platform/shell/icons.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "shared/shell/shell_context_menu.h"

#include <QApplication>
#include <QMenu>
#include <QTreeWidget>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The top-level parent of the trees. It creates its window in the constructor, so the handle is
// ready when the fixture creates its control.
class Window : public CWnd {
public:
    Window() { CreateEx(0, nullptr, "Shell tree", WS_OVERLAPPED | WS_VISIBLE, 40, 40, 360, 420, nullptr, 0); }
};

// Counts the values the tree asks for and keeps the data of every deleted item.
class CountingTree : public CShellTreeCtrl {
public:
    // Counts requests, not values: one TVN_GETDISPINFO may ask for several attributes at once.
    int fills = 0;
    // A multiset, so that a record deleted twice differs from one deleted once. The values are
    // kept as numbers and not followed, since the records may be gone by then.
    std::multiset<LPARAM> deleted;
    // Walks the whole tree with its own stack. TVI_ROOT is only the starting handle, not an item,
    // so it adds no data; the order of the result has no meaning.
    std::vector<LPARAM> Data() {
        std::vector<LPARAM> all;
        std::vector<HTREEITEM> stack{TVI_ROOT};
        while (!stack.empty()) {
            HTREEITEM h = stack.back();
            stack.pop_back();
            if (h != TVI_ROOT) all.push_back(static_cast<LPARAM>(GetItemData(h)));
            for (HTREEITEM c = CTreeCtrl::GetChildItem(h); c; c = CTreeCtrl::GetNextSiblingItem(c))
                stack.push_back(c);
        }
        return all;
    }

protected:
    // Notes each event first and then hands the message to the base class, which still has to
    // supply the values and release the data.
    BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override {
        if (msg == WM_NOTIFY) {
            // Both notification codes share the leading header, so the code can be read through
            // this type; itemOld is touched only once the code is known to be a deletion.
            auto* nm = reinterpret_cast<NMTREEVIEW*>(lp);
            if (nm->hdr.code == TVN_GETDISPINFO) ++fills;
            // The placeholders of loading have no data.
            if (nm->hdr.code == TVN_DELETEITEM && nm->itemOld.lParam) deleted.insert(nm->itemOld.lParam);
        }
        return CShellTreeCtrl::OnChildNotify(msg, wp, lp, result);
    }
};

// A sandbox tree on a drive table with a fixed root, a removable and a remote drive.
class ShellTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = hv::testing::MakeTempDir("shelltree");
        const std::string sys = dir + "/sys";
        // Alpha is the only folder under tree with a subfolder, which decides the buttons when
        // just folders are listed. The dot makes .hidden a hidden entry.
        for (const char* d : {"usb/empty", "share/empty", "tree/Alpha/inner", "tree/beta", "tree/.hidden",
                              "tree/empty", "data"})
            fs::create_directories(dir + "/" + d);
        std::ofstream(dir + "/tree/zeta.txt") << "z";
        std::ofstream(dir + "/tree/Apple.txt") << "a";
        std::ofstream(dir + "/data/Report.txt") << "r";
        // The removable flag belongs to the disk sdb, while the mounted device is its partition
        // sdb1, so the drive's kind has to be found one level above the partition.
        fs::create_directories(sys + "/devices/block/sdb/sdb1");
        std::ofstream(sys + "/devices/block/sdb/removable") << "1\n";
        std::ofstream(sys + "/devices/block/sdb/sdb1/partition") << "1\n";
        fs::create_directories(sys + "/dev/block");
        // The link leads from a device number to its directory. Its target is relative to
        // sys/dev/block, so two steps up reach sys.
        fs::create_symlink("../../devices/block/sdb/sdb1", sys + "/dev/block/8:17");
        // Three mounts: the root on 8:1, a vfat volume on 8:17, which the link above ties to the
        // removable disk, and an nfs4 share. The last two sit on folders of the temporary
        // directory.
        std::ofstream(dir + "/mountinfo") << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                          << "22 21 8:17 / " << dir << "/usb rw - vfat /dev/sdb1 rw\n"
                                          << "23 21 0:50 / " << dir << "/share rw - nfs4 srv:/x rw\n";
        hv::files::DriveTableSources sources;
        sources.mountinfo = dir + "/mountinfo";
        sources.sysfs = sys;
        previous = hv::files::SetDriveTableSources(sources);
        ASSERT_TRUE(
            tree.CreateEx(0, "SysTreeView32", "", WS_CHILD | WS_VISIBLE, 0, 0, 340, 380, parent.m_hWnd, 100));
        // Needs the created control, because the images are set on it.
        tree.InitImageList();
    }
    void TearDown() override { hv::files::SetDriveTableSources(previous); }

    // The list is freed when this returns, so the new item must not depend on it. The path has to
    // exist, or the list is null.
    CTreeCursor Add(const std::string& path, int flags) {
        CPidl list;
        list.Attach(PidlFromPath(path.c_str(), nullptr));
        return tree.AddRootItem(list, flags);
    }
    // Direct children only, in the order the tree shows them, so a comparison checks sorting as
    // well as content.
    std::vector<std::string> Names(HTREEITEM item) {
        std::vector<std::string> names;
        for (HTREEITEM c = tree.CTreeCtrl::GetChildItem(item); c; c = tree.CTreeCtrl::GetNextSiblingItem(c))
            names.push_back(std::string(tree.GetItemText(c)));
        return names;
    }
    // The first direct child with exactly this text, or null; a child that has not been loaded is
    // not found.
    HTREEITEM Child(HTREEITEM item, const std::string& name) {
        for (HTREEITEM c = tree.CTreeCtrl::GetChildItem(item); c; c = tree.CTreeCtrl::GetNextSiblingItem(c))
            if (std::string(tree.GetItemText(c)) == name) return c;
        return nullptr;
    }

    std::string dir;
    hv::files::DriveTableSources previous;
    Window parent;
    // Declared after parent, so the control object is destroyed before the window object that
    // contains it.
    CountingTree tree;
};

TEST_F(ShellTreeTest, LoadsChildrenWhenAnItemOpens) {
    CTreeCursor root = Add(dir + "/tree", 0);
    ASSERT_TRUE(root);
    EXPECT_EQ(tree.GetItemText(root), "tree");
    EXPECT_EQ(root.CountChildren(), 0); // nothing loaded yet
    // The button is known before loading: the item already claims children while none are
    // inserted.
    EXPECT_TRUE(tree.ItemHasChildren(root));
    tree.Expand(root, TVE_EXPAND);
    // Folders only, hidden ones left out, in the shell's order.
    EXPECT_EQ(Names(root), (std::vector<std::string>{"Alpha", "beta", "empty"}));
    // With folders alone listed, a button needs a subfolder: Alpha has "inner", beta has nothing.
    EXPECT_TRUE(tree.ItemHasChildren(Child(root, "Alpha")));
    EXPECT_FALSE(tree.ItemHasChildren(Child(root, "beta")));
    HTREEITEM alpha = Child(root, "Alpha");
    EXPECT_EQ(CTreeCursor(alpha, &tree).CountChildren(), 0);
    tree.SelectItem(alpha);
    tree.Expand(alpha, TVE_EXPAND);
    EXPECT_EQ(Names(alpha), (std::vector<std::string>{"inner"}));
    // The list of a nested item is absolute, so it gives the full path; no item gives an empty
    // list and an empty path.
    EXPECT_EQ(tree.GetItemPidl(alpha).GetPath(), dir + "/tree/Alpha");
    EXPECT_EQ(tree.GetItemPidl(nullptr).GetPath(), "");
    tree.tree()->resizeColumnToContents(0);
    hv::testing::SaveScreenshot(parent.widget(), "alpha-opened");

    // With files and hidden entries: folders first, then by name.
    CTreeCursor all = Add(dir + "/tree", SHELLTREE_FILES | SHELLTREE_HIDDEN);
    // A second root item for the same folder, loaded with flags of its own, independent of the
    // first.
    tree.Expand(all, TVE_EXPAND);
    EXPECT_EQ(Names(all),
              (std::vector<std::string>{".hidden", "Alpha", "beta", "empty", "Apple.txt", "zeta.txt"}));
    // Hidden objects have the cut look; files have no expand button, folders all have one.
    EXPECT_EQ(tree.GetItemState(Child(all, ".hidden"), TVIS_CUT), UINT(TVIS_CUT));
    EXPECT_EQ(tree.GetItemState(Child(all, "beta"), TVIS_CUT), 0u);
    EXPECT_FALSE(tree.ItemHasChildren(Child(all, "zeta.txt")));
    tree.Expand(root, TVE_COLLAPSE);
    tree.SelectItem(Child(all, "Apple.txt"));
    hv::testing::SaveScreenshot(parent.widget(), "files-and-hidden");
    // The same empty folder had no button under the first root; once files are listed, it gets one
    // without its contents being checked.
    EXPECT_TRUE(tree.ItemHasChildren(Child(all, "beta")));
    // Files of one type share their icon; folders open with the open-folder icon.
    int apple = -1, zeta = -1, selected = -1, folder = -1, open = -1;
    tree.GetItemImage(Child(all, "Apple.txt"), apple, selected);
    tree.GetItemImage(Child(all, "zeta.txt"), zeta, selected);
    tree.GetItemImage(Child(all, "beta"), folder, open);
    EXPECT_EQ(apple, zeta);
    EXPECT_NE(folder, open);
    // The selected image is the shell's open-folder icon for this very path, not merely a
    // different one.
    EXPECT_EQ(open, hv::shell::SmallIconIndexOfPath(dir + "/tree/beta", SHGFI_OPENICON));
}

TEST_F(ShellTreeTest, AnEmptyFolderKeepsItsButtonOnlyWhereMediaMayCome) {
    // All three folders are empty. They differ in the drive below them: the fixed root, the
    // removable volume and the remote share.
    const struct {
        const char* path;
        bool keeps_button;
    } cases[] = {{"tree/empty", false}, {"usb/empty", true}, {"share/empty", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Files listed: every folder shows a button until it is opened.
        CTreeCursor item = Add(dir + "/" + c.path, SHELLTREE_FILES);
        ASSERT_TRUE(item);
        EXPECT_TRUE(tree.ItemHasChildren(item));
        tree.Expand(item, TVE_EXPAND);
        EXPECT_EQ(item.CountChildren(), 0);
        EXPECT_EQ(bool(tree.ItemHasChildren(item)), c.keeps_button);
        // An item kept with its button is closed again; one without has nothing to show.
        if (c.keeps_button) {
            // Opening found nothing, so the expanded state is off again and the button still
            // offers to open the item.
            EXPECT_EQ(tree.GetItemState(item, TVIS_EXPANDED), 0u);
        }
    }
}

TEST_F(ShellTreeTest, NamesFollowTheFlags) {
    // The path appears only when both flags are set; either flag alone gives the same file name as
    // no flag.
    const struct {
        int flags;
        std::string name;
    } cases[] = {
        {0, "Report.txt"},
        {SHELLTREE_FULLNAMES, "Report.txt"},
        {SHELLTREE_PATHNAMES, "Report.txt"},
        {SHELLTREE_PATHNAMES | SHELLTREE_FULLNAMES, dir + "/data/Report.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        CTreeCursor item = Add(dir + "/data/Report.txt", c.flags);
        EXPECT_EQ(std::string(tree.GetItemText(item)), c.name);
    }
    // A folder's normal name and its path.
    EXPECT_EQ(std::string(tree.GetItemText(Add(dir + "/data", SHELLTREE_PATHNAMES))), "data");
    EXPECT_EQ(std::string(tree.GetItemText(Add(dir + "/data", SHELLTREE_PATHNAMES | SHELLTREE_FULLNAMES))),
              dir + "/data");
}

TEST_F(ShellTreeTest, CallbackMaskLeavesValuesToTheFirstRequest) {
    CTreeCursor eager = Add(dir + "/tree", 0);
    EXPECT_EQ(tree.fills, 0);
    // 0xFF & 0x63 leaves 0x63, which is text 0x01, image 0x02, selected image 0x20 and children
    // 0x40; other bits are dropped.
    tree.SetCallbackMask(0xFF);
    EXPECT_EQ(tree.GetCallbackMask(), 0x63);
    CTreeCursor lazy = Add(dir + "/tree", 0);
    EXPECT_EQ(tree.fills, 0); // nothing asked at insertion
    // Reading the text triggers the first request. The eager item was inserted with an empty mask,
    // so its values are already there and it asks for nothing.
    EXPECT_EQ(tree.GetItemText(lazy), tree.GetItemText(eager));
    EXPECT_EQ(tree.fills, 1); // all four in one request
    int image = -1, selected = -1, eager_image = -1, eager_selected = -1;
    tree.GetItemImage(lazy, image, selected);
    tree.GetItemImage(eager, eager_image, eager_selected);
    EXPECT_EQ(image, eager_image);
    EXPECT_EQ(selected, eager_selected);
    EXPECT_EQ(tree.ItemHasChildren(lazy), tree.ItemHasChildren(eager));
    // Images and the button were read in between without another request: the first answer has
    // been stored in the item.
    EXPECT_EQ(tree.fills, 1); // kept
    // Shown items ask for theirs once as well: the children scrolled into view, then drawn.
    tree.Expand(lazy, TVE_EXPAND);
    QApplication::processEvents();
    // Repaints at once, so all requests caused by drawing have been made before the count is
    // compared.
    tree.tree()->viewport()->repaint();
    // One request for the item itself and one for each child: 1 + 3 = 4 with Alpha, beta and
    // empty.
    EXPECT_EQ(tree.fills, 1 + lazy.CountChildren());
    tree.tree()->viewport()->repaint();
    tree.GetItemText(lazy.GetChild());
    EXPECT_EQ(tree.fills, 1 + lazy.CountChildren());
    // The mask still applies to the control, so these children are inserted without values too,
    // although their parent was not; reading their names fetches them.
    tree.Expand(eager, TVE_EXPAND);
    EXPECT_EQ(Names(lazy), Names(eager));
}

TEST_F(ShellTreeTest, CollapseKeepsChildrenUnlessTheSubclassDiscardsThem) {
    struct Discarding : CountingTree {
        // Returning TRUE lets a collapse remove the children, so the next expand has to load them
        // again.
        BOOL DiscardChildren(HTREEITEM) override { return TRUE; }
    };
    for (bool discard : {false, true}) {
        SCOPED_TRACE(discard);
        Discarding other;
        CShellTreeCtrl* t = discard ? static_cast<CShellTreeCtrl*>(&other) : &tree;
        if (discard) {
            ASSERT_TRUE(other.CreateEx(0, "SysTreeView32", "", WS_CHILD, 0, 0, 200, 200, parent.m_hWnd, 101));
        }
        // The passes use different folders because the first one leaves "newer" behind in tree,
        // which would change the second pass's count.
        const std::string folder = dir + (discard ? "/tree/Alpha" : "/tree");
        CPidl list;
        list.Attach(PidlFromPath(folder.c_str(), nullptr));
        CTreeCursor item = t->AddRootItem(list, 0);
        t->Expand(item, TVE_EXPAND);
        const int before = item.CountChildren();
        // Made while the item is open. Kept children do not show it (3 stays 3); discarded ones
        // are read again, so Alpha goes from 1 to 2.
        fs::create_directories(folder + "/newer");
        t->Expand(item, TVE_COLLAPSE);
        EXPECT_EQ(item.CountChildren(), discard ? 0 : before);
        t->Expand(item, TVE_EXPAND);
        EXPECT_EQ(item.CountChildren(), discard ? before + 1 : before);
    }
}

TEST_F(ShellTreeTest, ItemDataLivesAsLongAsItsItem) {
    CTreeCursor root = Add(dir + "/tree", SHELLTREE_FILES);
    tree.Expand(root, TVE_EXPAND);
    HTREEITEM alpha = Child(root, "Alpha");
    tree.Expand(alpha, TVE_EXPAND);
    std::vector<LPARAM> data = tree.Data();
    // The root, its five entries (Alpha, beta, empty and two files) and "inner" below Alpha make
    // seven; .hidden is not listed without its flag.
    ASSERT_EQ(data.size(), 7u);
    // One item: its data and its children's go with it.
    const LPARAM alpha_data = static_cast<LPARAM>(tree.GetItemData(alpha));
    tree.DeleteItem(alpha);
    // Alpha and its loaded child "inner", each reported once.
    EXPECT_EQ(tree.deleted.size(), 2u);
    EXPECT_EQ(tree.deleted.count(alpha_data), 1u);
    // The rest with the window, destroyed before the control.
    auto* other = new CountingTree;
    ASSERT_TRUE(other->CreateEx(0, "SysTreeView32", "", WS_CHILD, 0, 0, 200, 200, parent.m_hWnd, 102));
    CPidl list;
    list.Attach(PidlFromPath((dir + "/tree").c_str(), nullptr));
    CTreeCursor r = other->AddRootItem(list, SHELLTREE_FILES);
    other->Expand(r, TVE_EXPAND);
    // Collected before the window goes, because afterwards there are no items left to walk.
    const std::vector<LPARAM> other_data = other->Data();
    // Destroying the parent window also destroys both child controls, so `other` and the fixture's
    // tree delete their remaining items here.
    parent.DestroyWindow();
    // Equality of the multisets means that each record was deleted exactly once, with none
    // missing.
    EXPECT_EQ(other->deleted, std::multiset<LPARAM>(other_data.begin(), other_data.end()));
    delete other;
    // Two records went with Alpha and the other five with the window, which again makes seven.
    EXPECT_EQ(tree.deleted.size(), data.size());
}

TEST_F(ShellTreeTest, ShowsTheDesktopAsItsRoot) {
    const std::string home = getenv("HOME");
    tree.ShowFolder(nullptr, 0);
    HTREEITEM desktop = tree.GetRootItem();
    ASSERT_TRUE(desktop);
    EXPECT_EQ(tree.GetItemText(desktop), "Desktop");
    EXPECT_EQ(tree.GetItemPidl(desktop).GetPath(), hv::shell::SpecialFolderPath(CSIDL_DESKTOP));
    tree.Expand(desktop, TVE_EXPAND);
    HTREEITEM computer = Child(desktop, "Computer");
    ASSERT_TRUE(computer);
    ASSERT_TRUE(Child(desktop, "Home"));
    EXPECT_EQ(tree.GetItemPidl(Child(desktop, "Home")).GetPath(), home);
    tree.Expand(computer, TVE_EXPAND);
    EXPECT_EQ(CTreeCursor(computer, &tree).CountChildren(), 3); // C:, the removable and the remote drive

    // Folder contents as root items.
    CPidl list;
    list.Attach(PidlFromPath((dir + "/tree").c_str(), nullptr));
    // Removes the desktop item, so that the names read below TVI_ROOT are those of the folder's
    // contents alone.
    tree.DeleteAllItems();
    tree.ShowFolder(list, 0);
    EXPECT_EQ(Names(TVI_ROOT), (std::vector<std::string>{"Alpha", "beta", "empty"}));

    // The context menu of an item with a shell object.
    CShellContextMenu menu;
    // A null item has no shell object, so there is nothing to build a menu from.
    EXPECT_FALSE(tree.PrepareContextMenu(nullptr, menu));
    HTREEITEM beta = Child(TVI_ROOT, "beta");
    ASSERT_TRUE(tree.PrepareContextMenu(beta, menu));
    QMenu popup;
    ASSERT_TRUE(menu.FillMenu(&popup, 0, 1, 100, CMF_NORMAL));
    EXPECT_FALSE(popup.actions().isEmpty());
    tree.SelectItem(beta);
    // What follows only prepares a picture, so the test ends here unless screenshots are wanted.
    if (!getenv("HV_SCREENSHOTS")) return;
    RECT r{};
    tree.GetItemRect(beta, &r, TRUE);
    popup.popup(tree.tree()->viewport()->mapToGlobal(QPoint(r.right, r.bottom)));
    QApplication::processEvents();
    hv::testing::SaveScreenshot(&popup, "beta-context-menu");
    popup.close();
}

// Progress arrives on the worker thread while the children load, with timer ticks when a
// period is set; the threads are gone when the expansion is done.
TEST_F(ShellTreeTest, ProgressArrivesOnTheWorkerWhileChildrenLoad) {
    struct Watching : CShellTreeCtrl {
        // Guards the counters, which the worker thread writes while the loading thread waits on
        // them.
        std::mutex mutex;
        std::condition_variable seen;
        int ticks = 0, calls = 0;
        bool on_gui_thread = false;
        bool wait_for_ticks = false;
        std::thread::id gui = std::this_thread::get_id();
        void OnLoadingProgress(BOOL tick, BOOL, int) override {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            if (tick) ++ticks;
            // Only remembered here and checked after the expansion, when the worker has finished.
            if (std::this_thread::get_id() == gui) on_gui_thread = true;
            seen.notify_all();
        }
        BOOL LoadChildren(HTREEITEM item) override {
            // The real loading comes first; the wait then keeps the load open until the worker has
            // reported. Otherwise a quick load could end before any tick.
            const BOOL result = CShellTreeCtrl::LoadChildren(item);
            std::unique_lock<std::mutex> lock(mutex);
            // The initial events, then (with a period) ticks of the timer.
            seen.wait(lock, [this] { return calls >= 1 && (!wait_for_ticks || ticks >= 4); });
            return result;
        }
    };
    auto threads = [] {
        int n = 0;
        // On Linux this directory has one entry for each thread of the process.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    };
    for (bool timer : {false, true}) {
        SCOPED_TRACE(timer);
        Watching w;
        ASSERT_TRUE(w.CreateEx(0, "SysTreeView32", "", WS_CHILD, 0, 0, 200, 200, parent.m_hWnd, 103 + timer));
        // Set before the expansion, because LoadChildren reads it on the way.
        w.wait_for_ticks = timer;
        if (timer) w.SetTimerPeriod(1);
        CPidl list;
        list.Attach(PidlFromPath((dir + "/tree").c_str(), nullptr));
        CTreeCursor item = w.AddRootItem(list, 0);
        // Whatever the class library starts once is started before counting.
        CTreeCursor warm = w.AddRootItem(list, 0);
        // A full expansion on a second item of the same folder, so that the count taken next
        // already includes threads that stay for good.
        w.Expand(warm, TVE_EXPAND);
        const int before = threads();
        w.Expand(item, TVE_EXPAND);
        // The same number as before means that the worker has ended by the time Expand returns.
        EXPECT_EQ(threads(), before);
        EXPECT_EQ(item.CountChildren(), 3);
        std::lock_guard<std::mutex> lock(w.mutex);
        EXPECT_FALSE(w.on_gui_thread);
        EXPECT_GE(w.calls, 1);
        if (timer) {
            EXPECT_GE(w.ticks, 4);
        }
    }
}

// The placeholder's icon shows left of "Loading..." while the children load, when the
// subclass asks for the placeholder to be drawn and the tree has pictures.
TEST(LoadingTreeTest, ThePlaceholderShowsItsIconWhileChildrenLoad) {
    struct Loader : CLoadingTreeCtrl {
        // Set in the constructor, so the choice is in place before the control is created and
        // loads anything.
        explicit Loader(BOOL draw) { m_drawPlaceholder = draw; }
        BOOL LoadChildren(HTREEITEM item) override {
            // One plain child is enough to replace the placeholder; no shell folder is involved.
            CTreeCursor(item, this).InsertChild("child");
            return TRUE;
        }
    };
    // Paints of the tree while the placeholder is there, as the tree drew them.
    struct Recorder : QObject {
        QWidget* viewport = nullptr;
        // grab() paints the viewport, which sends a paint event to this same filter; without the
        // flag it would call itself again and again.
        bool grabbing = false;
        QImage last;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint && !grabbing) {
                grabbing = true;
                last = viewport->grab().toImage();
                grabbing = false;
            }
            // The event is not consumed, so the viewport still paints itself after the picture was
            // taken.
            return false;
        }
    };
    QImage red(16, 16, QImage::Format_ARGB32);
    // Pure red marks the placeholder's icon and is counted by exact colour; the image list holds a
    // blue picture, so the item's own image adds nothing to the count.
    red.fill(QColor(255, 0, 0));
    HICON icon = hv::ui::IconFromImage(red);
    auto red_pixels = [](const QImage& img) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                n += img.pixelColor(x, y) == QColor(255, 0, 0);
        return n;
    };
    const struct {
        BOOL draw;
        bool image_list;
        bool with_icon;
        int min_red, max_red;
    } cases[] = {
        {TRUE, true, true, 16 * 16, 16 * 16}, // the whole small icon, once
        {FALSE, true, true, 0, 0},            // not drawn: nothing of it shows
        {TRUE, false, true, 0, 0},            // no image list: no icon box
        {TRUE, true, false, 0, 0},            // no icon: the box is only cleared
    };
    Window parent;
    // Declared outside the loop, so it outlives the trees that are given a pointer to it.
    CImageList images;
    images.Create(16, 16, ILC_COLOR32, 1, 1);
    QImage blue(16, 16, QImage::Format_ARGB32);
    blue.fill(QColor(0, 0, 255));
    images.Add(blue);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        Loader tree(c.draw);
        ASSERT_TRUE(tree.CreateEx(0, "SysTreeView32", "", WS_CHILD | WS_VISIBLE, 0, 0, 300, 300,
                                  parent.m_hWnd, 110 + n++));
        if (c.image_list) tree.SetImageList(&images);
        tree.SetLoadingItem("Loading...", c.with_icon ? icon : nullptr);
        CTreeCursor item(tree.CTreeCtrl::InsertItem("item", 0, 0), &tree);
        TVITEM tv{};
        // Claims children without inserting any, which gives the item a button and lets Expand
        // start loading.
        tv.mask = TVIF_CHILDREN | TVIF_HANDLE;
        tv.hItem = item;
        tv.cChildren = 1;
        tree.SetItem(&tv);
        Recorder recorder;
        recorder.viewport = tree.tree()->viewport();
        recorder.viewport->installEventFilter(&recorder);
        // Lets the first paints pass; clearing `last` afterwards means that a recorded picture
        // comes from the expansion itself.
        QApplication::processEvents();
        recorder.last = QImage();
        tree.Expand(item, TVE_EXPAND);
        // Removed before the final grab, which would otherwise be recorded as another paint.
        recorder.viewport->removeEventFilter(&recorder);
        EXPECT_EQ(item.CountChildren(), 1);
        if (c.draw) {
            ASSERT_FALSE(recorder.last.isNull()); // the placeholder was painted
            const int reds = red_pixels(recorder.last);
            EXPECT_GE(reds, c.min_red);
            EXPECT_LE(reds, c.max_red);
        } else {
            // If nothing was painted, the image is null with a height of 0, and the count is 0 as
            // well.
            EXPECT_EQ(red_pixels(recorder.last), 0);
        }
        // Nothing of the placeholder is left once the children are in.
        EXPECT_EQ(red_pixels(tree.tree()->viewport()->grab().toImage()), 0);
    }
    // Freed after the loop, since the cases share it and their trees are gone by now.
    DestroyIcon(icon);
}

} // namespace
