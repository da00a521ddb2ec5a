// The exact type of each export, checked without the C++ library.
#pragma once

template <typename A, typename B>
struct SameType {
    static constexpr bool value = false;
};
// Chosen only when both arguments are the identical type; int (*)() against void (*)() falls back
// to the general template and gives false.
template <typename A>
struct SameType<A, A> {
    static constexpr bool value = true;
};

// The operand of decltype is never evaluated, so these checks need the declarations but no library
// to link. VeltrosaSDK.h must already be included, as header_msvc.cpp does.
static_assert(SameType<decltype(&Brevane_Init), int (*)()>::value, "Brevane_Init");
static_assert(SameType<decltype(&Brevane_Register), int (*)(const char*, int, BrevaneMsgCallback)>::value,
              "Brevane_Register");
static_assert(SameType<decltype(&Brevane_SendMsg), int (*)(const char*, int)>::value, "Brevane_SendMsg");
static_assert(SameType<decltype(&Brevane_UnRegister), void (*)()>::value, "Brevane_UnRegister");
static_assert(SameType<decltype(&Brevane_Log_Register), int (*)(BrevaneLogCallback)>::value, "Brevane_Log_Register");
static_assert(SameType<decltype(&Brevane_Version), const char* (*)()>::value, "Brevane_Version");
static_assert(SameType<BrevaneLogCallback, void (*)(int, const char*, const char*, ...)>::value, "BrevaneLogCallback");
static_assert(SameType<BrevaneMsgCallback, void (*)(char*, int)>::value, "BrevaneMsgCallback");
