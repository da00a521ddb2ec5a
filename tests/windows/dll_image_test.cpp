// The image of VeltrosaSDK.dll as the Windows loader sees it, read from the
// file: what it imports, what it exports, and the shared section of the pool.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads a DLL into memory as plain bytes and walks its PE headers by hand, without loading it. At
// turns a file offset into a typed pointer with a bounds check, and AtRva first maps an address of
// the loaded image to its section and from there to an offset. The fixture asserts Valid before a
// test body runs, because the header accessors dereference without checking. The tests then go
// through the import table, the export table and the section that holds the pool word.
class DllImage {
public:
    explicit DllImage(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        // A file that cannot be opened leaves bytes_ empty, which Valid reports as false.
        bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    bool Valid() const
    {
        if (bytes_.size() < sizeof(IMAGE_DOS_HEADER)) {
            return false;
        }
        const auto* dos = At<IMAGE_DOS_HEADER>(0);
        if (dos == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) {
            return false;
        }
        // The DOS header's e_lfanew gives the place of the NT headers. At returns null if it
        // points past the end of the file.
        const auto* nt = At<IMAGE_NT_HEADERS64>(static_cast<std::size_t>(dos->e_lfanew));
        return nt != nullptr && nt->Signature == IMAGE_NT_SIGNATURE &&
               nt->FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64 &&
               nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC &&
               (nt->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0;
    }

    const IMAGE_NT_HEADERS64& Nt() const
    {
        return *At<IMAGE_NT_HEADERS64>(static_cast<std::size_t>(At<IMAGE_DOS_HEADER>(0)->e_lfanew));
    }

    std::vector<IMAGE_SECTION_HEADER> Sections() const
    {
        // The section table follows the optional header, whose size is taken from the file. The
        // offset of OptionalHeader is 24 (4 bytes of signature, 20 of file header), so with the
        // usual 240 bytes the table starts at e_lfanew + 264.
        const std::size_t first = static_cast<std::size_t>(At<IMAGE_DOS_HEADER>(0)->e_lfanew) +
                                  offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + Nt().FileHeader.SizeOfOptionalHeader;
        std::vector<IMAGE_SECTION_HEADER> list;
        for (unsigned i = 0; i < Nt().FileHeader.NumberOfSections; ++i) {
            if (const auto* section = At<IMAGE_SECTION_HEADER>(first + i * sizeof(IMAGE_SECTION_HEADER))) {
                list.push_back(*section);
            }
        }
        return list;
    }

    static std::string NameOf(const IMAGE_SECTION_HEADER& section)
    {
        const char* name = reinterpret_cast<const char*>(section.Name);
        // The field has 8 bytes and no terminator when a name fills it, so the length is bounded.
        return std::string(name, strnlen(name, IMAGE_SIZEOF_SHORT_NAME));
    }

    // The section that holds an RVA, or null.
    const IMAGE_SECTION_HEADER* SectionOf(DWORD rva) const
    {
        // Keeps the headers alive after the return. The next SectionOf or AtRva on the same thread
        // replaces them, so a returned pointer is good only until then.
        static thread_local std::vector<IMAGE_SECTION_HEADER> cache;
        cache = Sections();
        for (const IMAGE_SECTION_HEADER& section : cache) {
            // The raw size can exceed the virtual one through padding in the file, and the virtual
            // size can exceed the raw one through zero fill, so the larger counts.
            const DWORD size = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
            if (rva >= section.VirtualAddress && rva < section.VirtualAddress + size) {
                return &section;
            }
        }
        return nullptr;
    }

    template <typename T>
    const T* AtRva(DWORD rva) const
    {
        const IMAGE_SECTION_HEADER* section = SectionOf(rva);
        if (section == nullptr) {
            return nullptr;
        }
        // For example, in a section at address 0x3000 stored at file offset 0x1800, the RVA 0x3010
        // is read at 0x1810.
        return At<T>(section->PointerToRawData + (rva - section->VirtualAddress));
    }

    std::string StringAtRva(DWORD rva) const
    {
        const char* text = AtRva<char>(rva);
        if (text == nullptr) {
            return std::string();
        }
        // Bytes left to the end of the file, so that a string without a terminator does not run
        // past the buffer.
        const std::size_t max = bytes_.size() - static_cast<std::size_t>(text - bytes_.data());
        return std::string(text, strnlen(text, max));
    }

    const IMAGE_DATA_DIRECTORY& Directory(int index) const { return Nt().OptionalHeader.DataDirectory[index]; }

    template <typename T>
    const T* At(std::size_t offset) const
    {
        // Checking the offset first keeps the subtraction from wrapping. With 100 bytes and offset
        // 98 there are 2 left, so a 4-byte T gives null.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
            return nullptr;
        }
        return reinterpret_cast<const T*>(bytes_.data() + offset);
    }

    const std::vector<char>& Bytes() const { return bytes_; }

private:
    std::vector<char> bytes_;
};

std::string Lower(std::string text)
{
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class DllImageTest : public ::testing::Test {
protected:
    DllImage image_{TestSupport::ExecutableDir() + "/VeltrosaSDK.dll"};
    void SetUp() override { ASSERT_TRUE(image_.Valid()) << "VeltrosaSDK.dll is not a 64-bit PE DLL"; }
};

}  // namespace

TEST_F(DllImageTest, ImportsOnlySystemDlls)
{
    // No C++ runtime of ours (libstdc++, libgcc, libwinpthread) may come along:
    // it could clash with another one in the host's process.
    const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll", "advapi32.dll",
                                          "ntdll.dll",    "user32.dll", "userenv.dll"};
    const IMAGE_DATA_DIRECTORY& imports = image_.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(imports.VirtualAddress, 0u);
    std::vector<std::string> names;
    // The table carries no count; a descriptor whose Name is 0 ends it. If the table runs off the
    // image, the assertion stops the loop.
    for (DWORD offset = 0;; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* descriptor = image_.AtRva<IMAGE_IMPORT_DESCRIPTOR>(imports.VirtualAddress + offset);
        ASSERT_NE(descriptor, nullptr);
        if (descriptor->Name == 0) {
            break;
        }
        names.push_back(Lower(image_.StringAtRva(descriptor->Name)));
    }
    // Shows that the walk found something, since the loop below would pass with an empty list.
    EXPECT_NE(std::find(names.begin(), names.end(), "kernel32.dll"), names.end());
    for (const std::string& name : names) {
        EXPECT_TRUE(system.count(name) == 1) << "imports " << name;
    }
    EXPECT_EQ(image_.Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).VirtualAddress, 0u) << "no delayed imports either";
}

TEST_F(DllImageTest, ExportsExactlyTheSixFunctionsByNameAndNoData)
{
    const IMAGE_DATA_DIRECTORY& directory = image_.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    const auto* exports = image_.AtRva<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
    ASSERT_NE(exports, nullptr);
    EXPECT_EQ(exports->NumberOfFunctions, 6u) << "no export by ordinal only";
    ASSERT_EQ(exports->NumberOfNames, 6u);

    std::vector<std::string> names;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        // Names and ordinals are parallel arrays: entry i of the first is a 4-byte RVA, and entry
        // i of the second a 2-byte index into the function table.
        const DWORD* nameRva = image_.AtRva<DWORD>(exports->AddressOfNames + i * 4);
        const WORD* ordinal = image_.AtRva<WORD>(exports->AddressOfNameOrdinals + i * 2);
        ASSERT_NE(nameRva, nullptr);
        ASSERT_NE(ordinal, nullptr);
        const std::string name = image_.StringAtRva(*nameRva);
        names.push_back(name);
        const DWORD* function = image_.AtRva<DWORD>(exports->AddressOfFunctions + *ordinal * 4u);
        ASSERT_NE(function, nullptr);
        // Not a forwarder (those point into the export directory) and in code.
        EXPECT_FALSE(*function >= directory.VirtualAddress && *function < directory.VirtualAddress + directory.Size)
            << name << " is forwarded";
        const IMAGE_SECTION_HEADER* section = image_.SectionOf(*function);
        ASSERT_NE(section, nullptr) << name;
        EXPECT_NE(section->Characteristics & IMAGE_SCN_MEM_EXECUTE, 0u)
            << name << " is data, in " << DllImage::NameOf(*section);
    }
    // Sorted, so that the comparison depends on the set of names and not on their order in the
    // table.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Brevane_Init", "Brevane_Log_Register", "Brevane_Register",
                                               "Brevane_SendMsg", "Brevane_UnRegister", "Brevane_Version"}));
}

TEST_F(DllImageTest, PoolWordIsTheOnlyContentOfASharedEightByteSectionNamedShare)
{
    std::vector<IMAGE_SECTION_HEADER> share;
    for (const IMAGE_SECTION_HEADER& section : image_.Sections()) {
        if (DllImage::NameOf(section) == "Share") {
            share.push_back(section);
        }
    }
    ASSERT_EQ(share.size(), 1u);
    const IMAGE_SECTION_HEADER& section = share[0];
    // The virtual size is the exact length of the content, one 64-bit word. The raw size is
    // rounded up in the file and is therefore only checked to be at least 8.
    EXPECT_EQ(section.Misc.VirtualSize, 8u);
    // Compared as a whole, so an extra flag fails too. Without the shared flag each process would
    // get a copy of the word to itself.
    EXPECT_EQ(section.Characteristics, static_cast<DWORD>(IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ |
                                                          IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_SHARED));
    // Zero in the image: initialised data, stored in the file.
    ASSERT_GE(section.SizeOfRawData, 8u);
    const char* word = image_.At<char>(section.PointerToRawData);
    ASSERT_NE(word, nullptr);
    // At<char> has checked one byte; this covers the other seven.
    ASSERT_GE(image_.Bytes().size(), section.PointerToRawData + 8u);
    EXPECT_EQ(std::string(word, 8), std::string(8, '\0'));
}
