/*
 * Explains a library's error text in Chinese by searching it for known phrases. The explanation
 * goes on the first line and the original text below it, so no detail is lost; a text that matches
 * no phrase comes back alone.
 */
#include "Reasons.h"

#include <string_view>

namespace {
// Matching is by exact bytes, case included: "No such file or directory" does not match the entry
// "no such file". A reworded message silently loses its explanation.
struct TReason {
  std::string_view Contains; // a piece of the store's text
  const char* Explained;
};

// The more particular first: a reason names the file, then what went wrong with it.
constexpr TReason Reasons[] = {
    {"No space left on device", "磁碟已滿，沒有空間寫入檔案。請騰出空間，或存到別的磁碟。"},
    {"Disk quota exceeded", "磁碟配額已用完。請騰出空間，或存到別的磁碟。"},
    {"Read-only file system", "檔案所在的磁碟是唯讀的，無法寫入。請存到別的位置。"},
    {"the file is read-only", "檔案設為唯讀，所以沒有覆蓋它。請取消唯讀，或另存新檔。"},
    {"Permission denied", "沒有權限存取這個檔案或它所在的資料夾。"},
    {"Operation not permitted", "沒有權限存取這個檔案或它所在的資料夾。"},
    {"being saved by another process", "另一個程式正在儲存這個檔案。請稍候再試一次。"},
    {"No such file or directory", "檔案或它所在的資料夾不存在（可能已被移走或刪除）。"},
    {"no such file", "檔案不存在。"},
    {"is a directory", "這是一個資料夾，不是檔案。"},
    {"not a regular file", "這不是一般的檔案（而是裝置、管道或通訊端）。"},
    {"out of memory", "記憶體不足。請關閉其他程式後再試一次。"},
    {"compressed container is damaged", "壓縮的設定檔已損壞。"},
    {"compressed container is truncated", "壓縮的設定檔不完整，結尾缺了一段。"},
    {"compressed data is corrupt", "壓縮的設定檔已損壞。"},
    {"not a store document", "這不是 Quorel 設定檔，或檔案已損壞。"},
    {"is not valid", "文字的編碼有誤，無法讀取。"},
    {"declares the encoding", "文件宣告了無法讀取的編碼。"},
    {"holds a NUL character", "內容含有 NUL 字元，無法寫入設定檔。"},
    {"holds the character", "內容含有設定檔無法保存的字元。"},
    {"too large", "內容太大，無法存成設定檔。"},
    {"more than", "內容太大，無法讀取。"},
};
} // namespace

// The first match in table order wins, wherever the phrase stands: a text with both "Permission
// denied" and "more than" gets the explanation about permission.
QString PersonReason(const std::string& Library) {
  const QString Own = QString::fromUtf8(Library);
  for (const TReason& Reason : Reasons)
    if (Library.find(Reason.Contains) != std::string::npos)
      return QString::fromUtf8(Reason.Explained) + u'\n' + Own;
  return Own;
}
