// The translation unit that owns the shared precompiled headers (see cmake/precompiled_headers.cmake).
