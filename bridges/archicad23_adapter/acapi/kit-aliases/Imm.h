#include <imm.h>
