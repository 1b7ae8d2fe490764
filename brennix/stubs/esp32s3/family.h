/* ESP32-S3 (beta 2): LX7 core, windowed ROM. The ROM routine addresses below are the
   production ESP32-S3's; where the beta 2 ROM keeps its routines is not known, so on a beta 2
   chip they are unconfirmed. The timer group watchdog is stopped as on the other families:
   only the ESP32-C3 is known to need the configuration-update bit. */
#define ROM_WINDOWED 1
#define ROM_SPIFLASH_ERASE_SECTOR 0x400009fcu
#define ROM_SPIFLASH_ERASE_BLOCK 0x40000a08u
#define ROM_SPIFLASH_ERASE_CHIP 0x4000099cu
#define ROM_SPIFLASH_WRITE 0x40000a14u
#define ROM_SPIFLASH_READ 0x40000a20u
#define ROM_SPIFLASH_UNLOCK 0x40000a2cu
#define ROM_SPIFLASH_CONFIG_PARAM 0x40000a50u
#define ROM_SPIFLASH_ATTACH 0x40000aecu
/* Where the beta 2 ROM keeps ets_efuse_get_spiconfig is not known (0x40001f74 is the
   production S3's address), so the stub attaches the default pins (word 0) here; a host that
   knows the board's pins sends its own attach. */
#define ROM_EFUSE_GET_SPICONFIG 0
#define ROM_ETS_DELAY_US 0x40000600u
/* Where the beta 2 ROM keeps its encrypting flash write is not known: the stub refuses
   encrypted data rather than write it as plaintext (the host writes it through the ROM). */
#define ROM_SPIFLASH_WRITE_ENCRYPTED 0

/* The SPI flash controller the ROM uses: read-status result and data registers. */
#define SPI_BASE 0x60002000u
#define SPI_RD_STATUS (SPI_BASE + 0x2Cu)
/* Bytes one page-program operation of the controller carries: W0 to W15. */
#define SPI_PROGRAM_MAX 64u
#define SPI_W0 (SPI_BASE + 0x58u)

#define UART_BASE 0x60000000u
#define UART_FIFO_ADDR 0x60000000u
#define UART_RX_COUNT(st) ((st) & 0x3FFu)
#define UART_TX_COUNT(st) (((st) >> 16) & 0x3FFu)
#define UART_TX_BUSY() ((REG(UART_BASE + 0x6Cu) >> 4) & 0xFu)
#define UART_TX_STATE_UNKNOWN 0
#define UART_CLKDIV_INT_MASK 0xFFFu
#define UART_HAS_FRACTION 1u
/* Whether the new divisor needs REG_UPDATE is not settled for this chip; setting it is
   harmless either way, and nothing waits for it to clear. */
#define UART_AFTER_CLKDIV() (REG(UART_BASE + 0x80u) |= 0x80000000u)

#define RTC_WDT_BASE 0x60008000u
#define RTC_WDT_CONFIG0 0x98u
#define RTC_WDT_WPROTECT 0xB0u
#define RTC_SWD_CONF 0xB4u
#define RTC_SWD_WPROTECT 0xB8u
#define TIMG0_BASE 0x6001F000u
#define FAMILY_RUN_USER_CODE 0
/* Status bytes in the ROM loader's answers. */
#define FAMILY_ROM_STATUS_LEN 4u
