#include "TorvaneP2p/dialogs/share_list_view.h"

#include <ctime>

#include <wx/artprov.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include "share/share_links.h"
#include "TorvaneP2p/window/client_dialogs.h"
#include "window_layer/smart_image_list_wx.h"

namespace {

struct ShareColumn {
  const char* key;
  int width;
};
constexpr ShareColumn kColumns[kShareColumns] = {
    {"ResList_ColNum", 40},  {"ResList_ColFilename", 120},  {"ResList_ColType", 60},  {"ResList_ColSize", 80},
    {"ResList_ColUrl", 200}, {"ResList_ColLocalPath", 200}, {"ResList_ColStart", 50}, {"ResList_ColRev", 100}};

// Links shorter than this are no link (a failed record's "?").
constexpr size_t kMinLinkBytes = 10;

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

}  // namespace

std::array<std::string, kShareColumns> ShareRowTexts(const KX_UResourceClass& share, size_t index) {
  return {share.result_code != 0 ? std::string("-Error-") : std::to_string(index) + " ",
          share.name,
          share.type != kShareTypeZt ? "Jfile" : "Zt",
          DownloadSizeText(share.size),
          share.link,
          share.folder,
          share.reserved != 0 ? "+" : " ",
          share.pending != 0 ? "->" : ""};
}

ShareIcons::ShareIcons() : images_(CSmartImageList::kIconSize, CSmartImageList::kIconSize, true) {
  const wxBitmap plain = wxArtProvider::GetBitmap(wxART_NORMAL_FILE, wxART_LIST,
                                                  wxSize(CSmartImageList::kIconSize, CSmartImageList::kIconSize));
  icons_.Create(FileTypeIconFromBitmap(plain));
  UpdateImageList(icons_, images_);
}

int ShareIcons::IconOf(const std::string& name) {
  const int icon = icons_.GetFileIcon(name.c_str());
  UpdateImageList(icons_, images_);
  return icon;
}

wxListCtrl* MakeShareListCtrl(wxWindow* parent, int id, const KX_IniRW* language, ShareIcons& icons) {
  auto* list = new wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_HRULES | wxLC_VRULES);
  list->SetImageList(icons.Images(), wxIMAGE_LIST_SMALL);
  for (int c = 0; c < kShareColumns; ++c) {
    list->InsertColumn(c, FromUtf8(LanguageText(language, kShareDialogSection, kColumns[c].key, "--")),
                       wxLIST_FORMAT_LEFT, kColumns[c].width);
  }
  return list;
}

void FillShareListCtrl(wxListCtrl& list, const std::vector<KX_UResourceClass>& shares, ShareIcons& icons) {
  const long top = list.GetTopItem();
  list.Freeze();
  list.DeleteAllItems();
  for (size_t i = 0; i < shares.size(); ++i) {
    const std::array<std::string, kShareColumns> texts = ShareRowTexts(shares[i], i);
    const long row = list.InsertItem(static_cast<long>(i), FromUtf8(texts[0]), icons.IconOf(shares[i].name));
    for (int c = 1; c < kShareColumns; ++c) list.SetItem(row, c, FromUtf8(texts[static_cast<size_t>(c)]));
  }
  list.Thaw();
  if (top > 0 && top < list.GetItemCount()) list.EnsureVisible(top);
}

std::vector<int> SelectedShareRows(const wxListCtrl& list) {
  std::vector<int> rows;
  for (long row = list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = list.GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    rows.push_back(static_cast<int>(row));
  }
  return rows;
}

std::string ShareRowSummary(const KX_UResourceClass& share, const char* tail) {
  const std::array<std::string, kShareColumns> texts = ShareRowTexts(share, 0);
  return texts[1] + "  " + texts[3] + tail + texts[4];
}

std::string ShownShareLink(const KX_UResourceClass& share) {
  if (share.link.size() <= kMinLinkBytes) return {};
  std::string shown;
  const bool built = share.type != kShareTypeZt ? RebuildJfileLink(share.link.c_str(), shown)
                                                : RebuildZtLink(share.link.c_str(), shown);
  return built ? shown : std::string();
}

void ShowClickedShare(const KX_UResourceClass& share, const char* tail, wxTextCtrl& summary, wxTextCtrl& link,
                      bool copy) {
  summary.ChangeValue(FromUtf8(ShareRowSummary(share, tail)));
  const std::string shown = ShownShareLink(share);
  if (shown.empty()) return;
  link.ChangeValue(FromUtf8(shown));
  if (copy) CopyTextToClipboard(shown);
}

void CopyTextToClipboard(const std::string& text) {
  if (text.empty()) return;
  wxClipboardLocker locker;
  if (!locker) return;
  wxTheClipboard->SetData(new wxTextDataObject(FromUtf8(text)));
}

std::string AutoShareStatusLine(int64_t size, int64_t remaining_seconds, int64_t start_time) {
  std::tm local{};
  const std::time_t start = static_cast<std::time_t>(start_time);
  int year = 0, month = 0, day = 0, hour = -1, minute = -1, second = -1;
  if (localtime_r(&start, &local) != nullptr) {
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
    hour = local.tm_hour;
    minute = local.tm_min;
    second = local.tm_sec;
  }
  char line[2000];
  std::snprintf(line, sizeof line, "File size:%lld [%.2fMB] SeedTime:%lld seconds [0=No limit],Start: %d-%d-%d %d:%d:%d",
                static_cast<long long>(size), static_cast<double>(static_cast<float>(size) / (1024.0f * 1024.0f)),
                static_cast<long long>(remaining_seconds), year, month, day, hour, minute, second);
  return line;
}
