/*
 * Prints the version resource of a DLL, one "Name: value" line each:
 *   dll-version PATH
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static void PrintString(const void* info, const wchar_t* name)
{
    wchar_t path[128];
    /* Only the 040904B0 string block is looked up, so strings stored under another block are not
       printed. The longest name passed in, OriginalFilename, makes a path of 41 characters, well
       inside the buffer. */
    swprintf(path, sizeof path / sizeof path[0], L"\\StringFileInfo\\040904B0\\%ls", name);
    wchar_t* value = NULL;
    UINT length = 0;
    /* On success value points into info itself: it is not freed here and is valid only until main
       frees the block. */
    if (VerQueryValueW(info, path, (void**)&value, &length) && length > 0) {
        printf("%ls: %ls\n", name, value);
    }
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: dll-version PATH\n");
        return 2;
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[1], &handle);
    void* info = size != 0 ? malloc(size) : NULL;
    /* A size of 0 leaves info NULL and the || stops there, so a missing resource and a failed read
       end in the same message. */
    if (info == NULL || !GetFileVersionInfoW(argv[1], 0, size, info)) {
        fprintf(stderr, "dll-version: no version resource (error %lu)\n", GetLastError());
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (VerQueryValueW(info, L"\\", (void**)&fixed, &length) && fixed != NULL) {
        printf("Fixed FileVersion: %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
               (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
               (unsigned)LOWORD(fixed->dwFileVersionLS));
        printf("Fixed ProductVersion: %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwProductVersionMS),
               (unsigned)LOWORD(fixed->dwProductVersionMS), (unsigned)HIWORD(fixed->dwProductVersionLS),
               (unsigned)LOWORD(fixed->dwProductVersionLS));
    }
    const wchar_t* names[] = {L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion",
                              L"OriginalFilename"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        PrintString(info, names[i]);
    }
    free(info);
    return 0;
}
