// Which file function serves which table row and directly registered name.
#include "kernel/files/file_functions.h"

#include "runtime/errors.h"

namespace dravel::files {

// Routes a guest's file call to the function that carries it out, handing startup and the
// arguments through as they came and returning that function's result as its own. One switch takes
// the ids of table rows, the other the ids of directly registered names; neither keeps state or
// sets the last error. An id without a case ends in a GuestFault instead of an error value, so a
// newly registered file function needs its case here too.
uint32_t file_row(Startup& startup, StartupApi api, const GuestArguments& args) {
    switch (api) {
    case StartupApi::CreateFileA:
        return create_file(startup, args);
    case StartupApi::ReadFile:
        return read_file(startup, args);
    case StartupApi::GetFileType:
        return get_file_type(startup, args);
    case StartupApi::GetStdHandle:
        return get_std_handle(startup, args);
    default:
        // The descriptor supplies the import's name, so the message tells which row arrived
        // without a case.
        throw GuestFault(std::string("unimplemented import kernel32.dll!") + descriptor(api).name);
    }
}

// StartupDirect is a separate enumeration from StartupApi, so a function belongs in the switch
// whose enumeration holds its id.
uint32_t file_direct(Startup& startup, StartupDirect id, const GuestArguments& args) {
    using D = StartupDirect;
    switch (id) {
    case D::FindClose:
        return find_close(startup, args);
    case D::FindNextFileA:
        return find_next_file(startup, args);
    case D::FindFirstFileA:
        return find_first_file(startup, args);
    case D::WriteFile:
        return write_file(startup, args);
    case D::GetFileSize:
        return get_file_size(startup, args);
    case D::CreateFileMappingA:
        return create_file_mapping(startup, args);
    case D::MapViewOfFile:
        return map_view_of_file(startup, args);
    case D::UnmapViewOfFile:
        return unmap_view_of_file(startup, args);
    case D::FlushFileBuffers:
        return flush_file_buffers(startup, args);
    case D::SetEndOfFile:
        return set_end_of_file(startup, args);
    case D::CreateDirectoryA:
        return create_directory(startup, args);
    case D::CopyFileA:
        return copy_file(startup, args);
    case D::SetFileAttributesA:
        return set_file_attributes(startup, args);
    case D::GetCurrentDirectoryA:
        return get_current_directory(startup, args);
    case D::GetFileAttributesA:
        return get_file_attributes(startup, args);
    case D::DeleteFileA:
        return delete_file(startup, args);
    case D::SetFilePointer:
        return set_file_pointer(startup, args);
    default:
        throw GuestFault("unimplemented file function");
    }
}

} // namespace dravel::files
