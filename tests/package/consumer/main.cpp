// A program using the installed library, built as the README says: saves a store, compressed,
// with typed values, and reads it back.
#include <quorel/Quorel.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  {
    quorel::TQuorel Store;
    Store.SetAutoSave(false);
    Store.SetCompress(true);
    Store.Section("Window").WriteString("Title", "Quorel");
    Store.Section("Window").WriteInteger("Width", 640);
    Store.Section("Window").WriteFloat("Scale", 1.25);
    if (!Store.SaveToFile(argv[1])) {
      std::fprintf(stderr, "save: %s\n", Store.LastError().c_str());
      return 1;
    }
  }
  quorel::TQuorel Store(argv[1]);
  Store.SetAutoSave(false);
  quorel::TQuorelSection& Window = Store.Section("window");
  if (!Store.Compress() || Window.ReadString("TITLE") != "Quorel" ||
      Window.ReadInteger("width", 0) != 640 || Window.ReadFloat("Scale", 0) != 1.25 ||
      !Window.ReadBool("Missing", true)) {
    std::fprintf(stderr, "read back wrong: %s\n", Store.LastError().c_str());
    return 1;
  }
  return 0;
}
