#include <uxtheme.h>
