// Included at the top of every header that declares with the platform's names (TRUE,
// BOOL, ULONG, NO_ERROR...), and platform_names_end.h at its bottom. A system header
// read before ours may define some of these names as macros (curses defines TRUE and
// FALSE, others BOOL, ULONG or NO_ERROR): each is set aside while our declarations are
// read and given back afterwards, so that a program compiles whichever it includes
// first. The pairs nest. No include guard: it is read once per header.
#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#pragma push_macro("BOOL")
#pragma push_macro("UCHAR")
#pragma push_macro("USHORT")
#pragma push_macro("ULONG")
#pragma push_macro("LONG")
#pragma push_macro("APIRET")
#pragma push_macro("PSZ")
#pragma push_macro("PCHAR")
#pragma push_macro("PVOID")
#pragma push_macro("NO_ERROR")
#pragma push_macro("ERROR_FILE_NOT_FOUND")
#pragma push_macro("ERROR_INVALID_LEVEL")
#pragma push_macro("ERROR_BUFFER_OVERFLOW")
#pragma push_macro("ERROR_NOT_REGULAR_FILE")
#pragma push_macro("FIL_STANDARD")
#undef TRUE
#undef FALSE
#undef BOOL
#undef UCHAR
#undef USHORT
#undef ULONG
#undef LONG
#undef APIRET
#undef PSZ
#undef PCHAR
#undef PVOID
#undef NO_ERROR
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_INVALID_LEVEL
#undef ERROR_BUFFER_OVERFLOW
#undef ERROR_NOT_REGULAR_FILE
#undef FIL_STANDARD
