// The module process. No arguments are read: everything comes from below the product root (ZENTU_ROOT) and
// the console trace switch (ZENTRACE).
#include "zencalvane.h"

int main() {
  return executa_modulo();
}
