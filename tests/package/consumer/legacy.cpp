// The include older programs use keeps working.
#include <Quorel.h>

int main() {
  quorel::TQuorel Store;
  Store.SetAutoSave(false);
  return Store.Section("S").ReadString("K", "x") == "x" ? 0 : 1;
}
