#pragma once
// Machine code of the KVM probe's guests (see kvm_probe_images.cpp).
extern const unsigned char kvm_probe_init[190];
extern const unsigned char kvm_probe_bootsector[512];
