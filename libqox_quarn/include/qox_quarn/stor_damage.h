// Damage found in stored data (journals, control blocks, nodes, regions,
// superblocks) and the storage error codes of system errors.
//
// Every check of stored bytes that fails reports through qox_stor_damage,
// so that each report names the file and the offset where the damage was
// found; the operation then fails with QOX_ERR_IO and the process carries
// on.
#pragma once

#include <cstdint>

#include "qox_quarn/stor_err.h"

// Log "damaged <file> at offset <offset>: <reason>" at level 0; returns
// QOX_ERR_IO.
uint32_t qox_stor_damage(const char* file, uint64_t offset, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Number of damage reports so far in this process (tests look at it).
uint64_t qox_stor_damage_count(void);

// Storage error code of a system error, given positive or negative:
// ENOSPC and EDQUOT give QOX_ERR_NO_SPACE, ENOMEM, ENFILE and EMFILE give
// QOX_ERR_NO_RESOURCES, any other QOX_ERR_IO; 0 gives 0.
uint32_t qox_stor_errno_code(int err);
