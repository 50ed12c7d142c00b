// The native layer: plain records and plain functions with fixed result
// codes, shared by every program that touches a disk, a descriptor or a
// process. Nothing here throws.
//
// Disk names are Linux kernel names: a whole USB disk is "sd" followed by
// lowercase letters ("sdb"), one of its partitions that name followed by the
// partition number ("sdb1"). The device node of a disk is both its raw and its
// block device.
#pragma once

// Each part of the layer in its own header; this one gathers them.
#include "core/native/target_observation.h"
#include "core/native/exit_watch.h"
#include "core/native/descriptor_passing.h"
#include "core/native/retained_descriptor.h"
#include "core/native/disk_claim.h"
#include "core/native/append_ownership.h"
#include "core/native/authorized_open.h"
