// GNUstep's headers include the blocks runtime of libobjc2, which Debian's
// GCC runtime does not ship; the check compiles only, so declarations do.
#pragma once
void* _Block_copy(const void*);
void _Block_release(const void*);
