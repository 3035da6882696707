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
// The same after text that did not load completely.
inline constexpr char KeptTextQuestion[] =
    "載入的文字不完整，為了不以不完整的內容覆蓋檔案 %1，沒有自動儲存。\n"
    "要將目前的內容另存新檔，還是捨棄？";
inline constexpr char SaveElsewhere[] = "另存新檔…";
inline constexpr char Discard[] = "捨棄";
inline constexpr char Retry[] = "重試";
inline constexpr char GoBack[] = "返回";

// A failed automatic save; %1 is the file. The reason follows, then the question.
inline constexpr char AutoSaveFailed[] = "無法自動儲存檔案 %1，檔案維持原狀。";
inline constexpr char AutoSaveQuestion[] = "要另存新檔、重試，還是捨棄這些變更？";
inline constexpr char AutoSaveQuestionAtClose[] = "要另存新檔、重試、捨棄這些變更，還是返回視窗？";

// Asked before text that holds nothing empties the store.
inline constexpr char EmptyTextTitle[] = "載入";
inline constexpr char EmptyTextQuestion[] =
    "文字是空的。載入空的文字會清除目前所有的區段與鍵值。\n要清空嗎？";
inline constexpr char EmptyStore[] = "清空";
inline constexpr char Cancel[] = "取消";

// What the window says while the store works off its thread.
inline constexpr char Saving[] = "正在儲存，請稍候……";
inline constexpr char Loading[] = "正在載入，請稍候……";

// Another process changed the file, and it could not be read again.
inline constexpr char CannotFollowFile[] = "無法讀取其他程式對檔案所做的變更";

// On the standard error stream, when the program ends on a request with no one to ask; %1 is the
// store's file, %2 the reason, %3 the file the work went to.
inline constexpr char RecoveredTo[] = "無法儲存 %1：%2\n目前的內容已存入 %3";
inline constexpr char NotRecovered[] = "無法儲存 %1：%2\n目前的內容也無法另存，已遺失。";
} // namespace Texts
