// The host's names for what crosses the link: the controller's command
// bytes, the control register values and the NAND commands that follow a
// flash-command byte. The emulator keeps its own names, written from the
// player's side, so that each side checks the other.
#ifndef ZELK_LINK_H
#define ZELK_LINK_H

#include "zelk/std.h"

// Command bytes: each announces how the player takes what follows.
constexpr UCHAR LINK_READ = 0xA0;          // the player sends bytes (or a status clock-out)
constexpr UCHAR LINK_FLASHCOMMAND = 0xA1;  // one data byte: a NAND command
constexpr UCHAR LINK_FLASHADDRESS = 0xA2;  // data bytes: a flash address
constexpr UCHAR LINK_STREAM = 0xA3;        // streamed page bytes of a program
constexpr UCHAR LINK_PULSE = 0xA8;         // the long nInit pulse follows
constexpr UCHAR LINK_SELECTMEMORY = 0xAB;  // one data byte: the memory (below)
constexpr UCHAR LINK_HANDSHAKE = 0xAD;     // one data byte: opening or closing
constexpr UCHAR LINK_HANDSHAKE2 = 0xAE;    // one data byte: second opening byte

// Data bytes of the opening and closing handshakes.
constexpr UCHAR LINK_OPEN1 = 0x55;
constexpr UCHAR LINK_OPEN2 = 0xAA;
constexpr UCHAR LINK_CLOSE = 0xFF;
// What the data lines are left at once an exchange is closed.
constexpr UCHAR LINK_DATA_IDLE = 0x00;

// The memory selector: 0 to 3 name an 8192 KB block of the internal memory,
// 4 the external card.
constexpr UCHAR LINK_MEMORY_EXTERNAL = 0x04;

// Control register values. The link writes no others.
constexpr UCHAR CONTROL_REST = 0x04;     // all lines high; every sequence ends here
constexpr UCHAR CONTROL_COMMAND = 0x0C;  // nSelectIn low: strobe of a command byte
constexpr UCHAR CONTROL_DATA = 0x00;     // nInit low: strobe of a data byte, high nibble on read

// Status register: the ready line and the received nibble.
constexpr UCHAR STATUS_READY = 0x08;
constexpr UCHAR STATUS_NIBBLE = 0xF0;
constexpr UCHAR STATUS_INVERTED = 0x80;
constexpr UCHAR STATUS_INPUTS = 0xF8;

// NAND commands, sent as the data byte after LINK_FLASHCOMMAND.
constexpr UCHAR NAND_READ = 0x00;
constexpr UCHAR NAND_PROGRAM_CONFIRM = 0x10;
constexpr UCHAR NAND_ERASE_SETUP = 0x60;
constexpr UCHAR NAND_READ_STATUS = 0x70;
constexpr UCHAR NAND_PROGRAM_SETUP = 0x80;
constexpr UCHAR NAND_READ_ID = 0x90;
constexpr UCHAR NAND_ERASE_CONFIRM = 0xD0;

// Column byte of a page address: a page is always read or programmed from
// its first byte.
constexpr UCHAR NAND_COLUMN0 = 0x00;
// Address byte of the identification read.
constexpr UCHAR NAND_ID_ADDRESS = 0x00;

#endif
