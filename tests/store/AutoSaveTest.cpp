// Automatic saves lay the store's own changes over the file as another process left it, and the
// window's way of following its file (FileChanged, Refresh) reads those changes without writing.
#include "TestSupport.h"

#include <functional>

namespace quorel::test {
namespace {

using AutoSave = TTempDirTest;

TEntries FileEntries(const std::string& File) {
  TQuorel Store("");
  Store.SetAutoSave(false);
  EXPECT_TRUE(Store.LoadFromFile(File)) << Store.LastError();
  return Entries(Store);
}

// Another writer: its own store, saved the plain way.
void OutsideSet(const std::string& File, const std::string& Section, const std::string& Key,
                const std::string& Value) {
  TQuorel Other(File);
  Other.SetAutoSave(false);
  Other.Section(Section).WriteString(Key, Value);
  ASSERT_TRUE(Other.SaveToFile("")) << Other.LastError();
}

struct TAutoSaveKind {
  const char* Name;
  // Runs the automatic save on the store (which may end it).
  std::function<bool(std::unique_ptr<TQuorel>&)> Run;
};

const TAutoSaveKind AutoSaves[] = {
    {"destructor",
     [](std::unique_ptr<TQuorel>& Store) {
       Store.reset();
       return true;
     }},
    {"SetAutoSave(true)",
     [](std::unique_ptr<TQuorel>& Store) {
       Store->SetAutoSave(false);
       return Store->SetAutoSave(true);
     }},
    {"SetCompress",
     [](std::unique_ptr<TQuorel>& Store) { return Store->SetCompress(!Store->Compress()); }},
};

TEST_F(AutoSave, AutomaticSavesKeepWhatAnotherProcessSaved) {
  for (const TAutoSaveKind& Save : AutoSaves)
    for (const bool OwnEdit : {false, true}) {
      SCOPED_TRACE(std::string(Save.Name) + (OwnEdit ? ", with an edit" : ", no edit"));
      const std::string File = Dir.File("s.quorel");
      {
        TQuorel Seed("");
        Seed.Section("Window").WriteString("Height", "300");
        Seed.Section("Window").WriteString("Width", "640");
        ASSERT_TRUE(Seed.SaveToFile(File));
        Seed.SetAutoSave(false);
      }
      auto Store = std::make_unique<TQuorel>(File);
      if (OwnEdit) Store->Section("Window").WriteString("Width", "800");
      OutsideSet(File, "Window", "Height", "999");
      OutsideSet(File, "CLI", "K", "v");
      ASSERT_TRUE(Save.Run(Store));
      EXPECT_EQ(FileEntries(File), TEntries({"[Window]", "Height=999",
                                             OwnEdit ? "Width=800" : "Width=640", "[CLI]", "K=v"}));
      if (Store) Store->SetAutoSave(false);
    }
}

// SaveToFile keeps its meaning, and Clear still empties the file at the automatic save.
TEST_F(AutoSave, ExplicitSaveAndClearStillReplaceTheFile) {
  const std::string File = Dir.File("s.quorel");
  OutsideSet(File, "A", "k", "1");
  {
    TQuorel Store(File);
    Store.SetAutoSave(false);
    Store.Section("B").WriteString("k", "2");
    OutsideSet(File, "C", "k", "3");
    ASSERT_TRUE(Store.SaveToFile(""));
  }
  EXPECT_EQ(FileEntries(File), TEntries({"[A]", "k=1", "[B]", "k=2"}));
  {
    TQuorel Store(File);
    Store.Clear();
    OutsideSet(File, "C", "k", "3");
  }
  EXPECT_EQ(FileEntries(File), TEntries{});
}

TEST_F(AutoSave, FailedAutomaticSaveIsReportedAndKeepsTheOption) {
  const std::string File = Dir.File("gone/s.quorel");
  fs::create_directory(Dir.Path() / "gone");
  TQuorel Store(File);
  Store.Section("S").WriteString("k", "v");
  fs::remove_all(Dir.Path() / "gone");
  EXPECT_FALSE(Store.SetCompress(true));
  EXPECT_TRUE(Store.Compress());
  EXPECT_NE(Store.LastError().find(File), std::string::npos) << Store.LastError();
  EXPECT_FALSE(Store.SetAutoSave(true));
  EXPECT_TRUE(Store.AutoSave());
  Store.SetAutoSave(false);
}

// A save under a new name that failed leaves the whole store meant for that file: the next
// automatic save there writes all of it, not just the keys changed since the load.
TEST_F(AutoSave, AfterAFailedSaveUnderANewNameTheWholeStoreIsSavedThere) {
  const std::string Old = Dir.File("old.quorel"), New = Dir.File("later/new.quorel");
  OutsideSet(Old, "S", "kept", "1");
  TQuorel Store(Old);
  Store.Section("S").WriteString("changed", "2");
  EXPECT_FALSE(Store.SaveToFile(New));
  fs::create_directory(Dir.Path() / "later");
  OutsideSet(New, "Other", "k", "3");
  ASSERT_TRUE(Store.SetCompress(true)) << Store.LastError();
  EXPECT_EQ(FileEntries(New), TEntries({"[S]", "kept=1", "changed=2"}));
  Store.SetAutoSave(false);
}

TEST_F(AutoSave, RefreshReadsOtherWritersChangesUnderOwnUnsavedOnes) {
  const std::string File = Dir.File("s.quorel");
  OutsideSet(File, "S", "a", "1");
  TQuorel Store(File);
  Store.SetAutoSave(false);
  EXPECT_FALSE(Store.FileChanged());
  Store.Section("S").WriteString("mine", "m");
  OutsideSet(File, "S", "a", "2");
  OutsideSet(File, "T", "b", "3");
  EXPECT_TRUE(Store.FileChanged());
  const std::string Before = ReadBytes(File);
  ASSERT_TRUE(Store.Refresh()) << Store.LastError();
  EXPECT_FALSE(Store.FileChanged());
  EXPECT_EQ(ReadBytes(File), Before); // nothing written
  EXPECT_EQ(Entries(Store), TEntries({"[S]", "a=2", "mine=m", "[T]", "b=3"}));
  // The edit is still unsaved: a Sync after another outside change keeps both.
  OutsideSet(File, "S", "a", "4");
  ASSERT_TRUE(Store.Sync()) << Store.LastError();
  EXPECT_EQ(FileEntries(File), TEntries({"[S]", "a=4", "mine=m", "[T]", "b=3"}));

  // A damaged file is not read: the store stays as it was, and says why.
  WriteBytes(File, "not a store");
  EXPECT_TRUE(Store.FileChanged());
  EXPECT_FALSE(Store.Refresh());
  EXPECT_NE(Store.LastError().find(File), std::string::npos) << Store.LastError();
  EXPECT_EQ(Entries(Store), TEntries({"[S]", "a=4", "mine=m", "[T]", "b=3"}));

  // Cleared, the store's content is what the file is to become: nothing to follow.
  Store.Clear();
  EXPECT_FALSE(Store.FileChanged());
}

} // namespace
} // namespace quorel::test
