/* Stands for the <spawn.h> of the macOS SDKs from macOS 26 on, which zig's macOS headers predate: their declarations, plus posix_spawn_file_actions_addchdir, new in macOS 26, and posix_spawn_file_actions_addchdir_np deprecated in its favour. The deprecation applies here whatever the deployment target, the harshest an SDK can be, so that a compile for macOS 11 shows the old call's warning silenced and a compile for macOS 26 shows the old call unused. Only scripts/macos-compile-check uses this folder. */
#ifndef VEXLOR_SDK26_SPAWN_H
#define VEXLOR_SDK26_SPAWN_H

/* A system header like the one it stands for, although it is found through -I, which puts it ahead of zig's own. */
#pragma GCC system_header

#include_next <spawn.h>

#ifdef __cplusplus
extern "C" {
#endif

int posix_spawn_file_actions_addchdir(posix_spawn_file_actions_t *__restrict actions,
                                      const char *__restrict path)
    __attribute__((availability(macos, introduced = 26.0)));

int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t *actions,
                                         const char *__restrict path)
    __attribute__((deprecated("use posix_spawn_file_actions_addchdir")));

#ifdef __cplusplus
}
#endif

#endif
