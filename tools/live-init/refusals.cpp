#include "refusals.h"

namespace {

const char kCopyInOnePiece[] =
    "Copy it again in one piece (for example onto a partition with enough free space in one "
    "stretch), or boot a system whose kernel has device-mapper.";
const char kBootItElse[] =
    "Boot this ISO from a disk that holds it alone (written with dd), or choose another ISO in the "
    "Tarnwick menu.";

}  // namespace

std::string live_refusal_advice(live_refusal kind) {
  switch (kind) {
    case live_refusal::no_data_partition_named:
      return "The disk's boot files do not match its menu: update the disk with Tarnwick2Disk or "
             "'tarnwick-install update', then choose the ISO again.";
    case live_refusal::data_partition_missing:
      return "This system's kernel and initramfs may lack the driver of the disk's controller: "
             "plug the disk into another port (USB 2 rather than USB 3), or boot this ISO from a "
             "disk that holds it alone.";
    case live_refusal::two_data_partitions:
      return "Remove the other disk, or give one of them a new volume serial number.";
    case live_refusal::data_partition_damaged:
      return "Check the data partition on another machine (fsck.exfat, or chkdsk for NTFS); if it "
             "cannot be mended, copy the ISO files off and install Tarnwick on the disk again.";
    case live_refusal::iso_unusable:
      return "Copy the ISO file onto the data partition again (completely, under the name the "
             "menu shows), then choose it again in the menu.";
    case live_refusal::too_many_pieces:
    case live_refusal::no_device_mapper:
    case live_refusal::pieces_not_joined:
      return kCopyInOnePiece;
    case live_refusal::persistence_unusable:
      return "Choose the entry without persistence, or make the file again with 'tarnwick-install "
             "persist'.";
    case live_refusal::init_error:
      return "Choose the ISO again in the Tarnwick menu; if this comes again, boot the ISO from a "
             "disk that holds it alone (written with dd), and report the message above.";
    case live_refusal::no_loop_device:
    case live_refusal::no_init:
    case live_refusal::count:
      break;
  }
  return kBootItElse;
}

std::vector<std::string> live_refusal_lines(const std::string &why, live_refusal kind, int timeout_s) {
  return {"",
          "This live system cannot be started from its ISO file:",
          "  " + why,
          "  " + live_refusal_advice(kind),
          "Press Enter to restart the machine (it restarts by itself in " + std::to_string(timeout_s) +
              " seconds); started from this disk again, it shows the Tarnwick menu."};
}
