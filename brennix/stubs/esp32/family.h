/* ESP32: LX6 core, windowed ROM. UART0 at the DPORT address, FIFO through its AHB alias. */
#define ROM_WINDOWED 1
#define ROM_SPIFLASH_ERASE_SECTOR 0x40062cccu
#define ROM_SPIFLASH_ERASE_BLOCK 0x40062c4cu
#define ROM_SPIFLASH_ERASE_CHIP 0x40062c14u
#define ROM_SPIFLASH_WRITE 0x40062d50u
#define ROM_SPIFLASH_READ 0x40062ed8u
#define ROM_SPIFLASH_UNLOCK 0 /* not in this ROM */
#define ROM_SPIFLASH_CONFIG_PARAM 0x40063238u
#define ROM_SPIFLASH_ATTACH 0x40062a6cu
#define ROM_EFUSE_GET_SPICONFIG 0x40008658u
#define ROM_ETS_DELAY_US 0x40008534u
/* The ROM's encrypting flash write and the enable and disable routines that bracket it: the
   only way data passes through the flash controller's encryption. */
#define ROM_SPIFLASH_WRITE_ENCRYPTED 0x40062e78u
#define ROM_SPIFLASH_WRITE_ENCRYPTED_ENABLE 0x40062df4u
#define ROM_SPIFLASH_WRITE_ENCRYPTED_DISABLE 0x40062e60u

/* The SPI flash controller the ROM uses: read-status result and data registers. */
#define SPI_BASE 0x3FF42000u
#define SPI_RD_STATUS (SPI_BASE + 0x10u)
/* Bytes one page-program operation of the controller carries (from W0). */
#define SPI_PROGRAM_MAX 32u
#define SPI_W0 (SPI_BASE + 0x80u)

#define UART_BASE 0x3FF40000u
#define UART_FIFO_ADDR 0x60000000u
#define UART_RX_COUNT(st) ((st) & 0xFFu)
#define UART_TX_COUNT(st) (((st) >> 16) & 0xFFu)
#define UART_TX_BUSY() ((REG(UART_BASE + 0x1Cu) >> 24) & 0xFu)
#define UART_TX_STATE_UNKNOWN 0
#define UART_CLKDIV_INT_MASK 0xFFFFFu
#define UART_HAS_FRACTION 1u
#define UART_AFTER_CLKDIV() ((void)0)

#define RTC_WDT_BASE 0x3FF48000u
#define RTC_WDT_CONFIG0 0x8Cu
#define RTC_WDT_WPROTECT 0xA4u
#define TIMG0_BASE 0x3FF5F000u
#define FAMILY_RUN_USER_CODE 0
/* Status bytes in the ROM loader's answers. */
#define FAMILY_ROM_STATUS_LEN 4u
