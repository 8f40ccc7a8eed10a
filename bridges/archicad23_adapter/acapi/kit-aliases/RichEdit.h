#include <richedit.h>
