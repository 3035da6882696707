// A program using the installed library: saves a store, compressed, and reads it back.
#include <Quorel.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  {
    quorel::TQuorel Store;
    Store.SetAutoSave(false);
    Store.SetCompress(true);
    Store.Section("Window").WriteString("Width", "640");
    if (!Store.SaveToFile(argv[1])) {
      std::fprintf(stderr, "save: %s\n", Store.LastError().c_str());
      return 1;
    }
  }
  quorel::TQuorel Store(argv[1]);
  Store.SetAutoSave(false);
  if (!Store.Compress() || Store.Section("window").ReadString("WIDTH") != "640") {
    std::fprintf(stderr, "read back wrong: %s\n", Store.LastError().c_str());
    return 1;
  }
  return 0;
}
