// Every message the program shows of its own, in the language of its window. The captions of the
// controls stay with the form descriptions in Unit1 and Unit2.
#pragma once

namespace Texts {
inline constexpr char ErrorTitle[] = "錯誤";
inline constexpr char UnknownError[] = "未知的錯誤。";
inline constexpr char OutOfMemory[] = "記憶體不足。";

// Lead sentences of the error boxes, one per command that can fail; the reason follows below.
inline constexpr char CommandFailed[] = "無法完成這個動作";
inline constexpr char CannotOpenFile[] = "無法開啟檔案";
inline constexpr char CannotSaveFile[] = "無法儲存檔案";
inline constexpr char CannotReadValue[] = "無法讀取鍵值";
inline constexpr char CannotWriteValue[] = "無法寫入鍵值";
inline constexpr char CannotSaveToString[] = "無法儲存至字串";
inline constexpr char CannotSaveToBase64[] = "無法儲存至BASE64";
inline constexpr char CannotLoadString[] = "無法載入字串";
inline constexpr char CannotLoadBase64[] = "無法載入BASE64";
inline constexpr char CannotValueToFile[] = "無法將鍵值存入檔案";
inline constexpr char CannotFileToValue[] = "無法將檔案存入鍵值";

// The note of the text dialog while the store's text is being made.
inline constexpr char MakingText[] = "正在產生文字，請稍候……（按 Esc 可取消）";

// The question at the end when auto-save kept a file that did not load; %1 is the file.
inline constexpr char KeptFileTitle[] = "自動儲存";
inline constexpr char KeptFileQuestion[] =
    "檔案 %1 載入失敗，為了不覆蓋它，已保留原檔，沒有自動儲存。\n"
    "要將目前的內容另存新檔，還是捨棄？";
inline constexpr char SaveElsewhere[] = "另存新檔…";
inline constexpr char Discard[] = "捨棄";
} // namespace Texts
