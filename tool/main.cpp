// kt47-setid: gives the module attached behind the KT47 master a new ID.
#include <cstdio>

#include "tool/SetIdDialogue.h"

int main() { return tool::RunSetIdDialogue(stdin); }
