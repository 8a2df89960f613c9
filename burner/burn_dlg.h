// The burner's main dialog: collects files and folders into a tree laid out as the disc
// will be, shows their total on the capacity bar, selects the writer, and starts burning,
// image writing and erasing through the burning toolkit.
#pragma once

#include "burner/icon_button_ex.h"
#include "burner/size_range.h"
#include "platform/ui/tree_ctrl.h"
#include "platform/burn/burn_toolkit.h"
#include "platform/ui/ui.h"
#include "shared/banner/banner_ctrl.h"

#include <string>
#include <vector>

class CBurnDlg : public CDialog {
public:
    explicit CBurnDlg(CWnd* parent = nullptr);
    ~CBurnDlg() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnCancel() override;
    void OnOK() override {}

    // Collecting.
    void OnAddFile();
    void OnAddFolder();
    void OnDeleteItem();
    void OnResetList();
    BOOL ChildNameExists(const std::string& name, HTREEITEM parent) const;
    void AddFileItem(const std::string& path, HTREEITEM parent);
    void AddFolderRecursive(const std::string& path, HTREEITEM parent);
    void SubtractItemSizes(HTREEITEM item);
    void ShowTotalSize();
    void UpdateSizeRange();

    // Device and options.
    void OnSelchangeDevice();
    // The writers the toolkit finds, then the entry that writes the disc into an image file.
    void FillDevices();
    // The image-file entry chosen: asks for the image's name and makes that file the writer;
    // false when the user gave none (the previous writer stays).
    bool ChooseImageWriter();
    // Before a burn: true when a writer is chosen, else says so.
    bool HaveWriter();
    void OnBurnWithDialog();
    void OnShowDvdSizeLimits();
    void OnEjectAfterBurn();
    void OnJolietFileSystem();
    void OnFinalize();
    void OnVerify();
    void ReportResult(int32_t code);
    void Log(const std::string& line);

    // Burning, image writing, erasing.
    void BuildProject(HTREEITEM item, const std::string& target);
    void OnBurnToCD();
    void OnBurnToDVD();
    void OnWriteIsoImage();
    void OnEraseMedia();

    // Option dialogs.
    void OnBootOptions();
    void OnMultisession();
    void OnExtendedHeader();

    HICON OnQueryDragIcon() const { return m_hIcon; }

    // Toolkit callbacks (context: the dialog).
    static void OnFinalizeEvent(void* context);
    static void OnBurnDoneEvent(const char* error, void* context);
    static void OnProcessEvent(float percent, uint32_t, float buffer, double bytes, uint32_t, uint32_t,
                               void* context);
    static void OnStartVerifyEvent(void* context);
    static void OnVerifyFileEvent(const char* file, void* context);
    static void OnVerifyErrorEvent(uint32_t, const char* error, void* context);
    static void OnVerifyDoneEvent(uint32_t, void* context);

    // Controls and state, as the design names them.
    CThemedIconButton m_btnCancel, m_btnReset, m_btnFolder, m_btnFile, m_btnErase, m_btnDelete, m_btnBurnCD,
        m_btnBurnDVD;
    CVisualStyles m_VisualStyles;
    CComboBox m_cbDevice;
    int m_nDeviceSel = -1; // the writer chosen before the image-file entry was picked
    // The toolkit's letter of each writer in the list (an image file's is no drive letter,
    // so its entry does not show it).
    std::vector<char> m_DeviceLetters;
    bool m_bFillingDevices = false;
    CProgressCtrl m_Progress;
    CTreeCtrl m_Tree;
    CListBox m_Log;
    int m_bJoliet = 0;
    int m_bFinalize = 0;
    int m_bEject = 0;
    int m_bVerify = 0;
    int m_bBurnWithDialog = 0;
    CSizeRange m_SizeRange;
    CBannerCtrl m_Banner;
    HICON m_hIcon = nullptr;
    double m_dTotalSize = 0;
    CImageList m_ImageList;
    std::vector<std::string> m_SourcePaths;
    std::vector<double> m_ItemSizes; // what each file item added to the total, by index
    CButton m_chkBurnWithDialog;
    int m_nSessionToContinue = 0;
    std::string m_strBootImage;
    hv::burn::BootInfo m_BootInfo{};
    hv::burn::IsoHeaderInfo m_IsoHeader{};
    int m_bShowDvdLimits = 0;

private:
    void SetOptionByte(size_t offset, int value);
    // The start of a burn: counters cleared, a new project of `type` on the chosen writer.
    void StartProject(int32_t type);
    // The end of a burn: the tree into the project, then the toolkit's dialog or a direct
    // burn with the dialog's settings under `volume_label`.
    void BurnTree(const char* volume_label);
    void PostToDialog(std::function<void(CBurnDlg*)> work);
};

// Builds the options record that leaves every field as the toolkit has it.
hv::burn::BurnOptions LeaveOptions();
